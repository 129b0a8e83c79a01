#include "sandbox/proxy/lookup.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tandel::sandbox::proxy {

namespace asio = boost::asio;

bool is_plausible_host_name(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

policy::IpAddress to_ip_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return policy::IpAddress::v4(b[0], b[1], b[2], b[3]);
  }
  const auto b = address.to_v6().to_bytes();
  std::array<std::uint8_t, 16> bytes{};
  std::copy(b.begin(), b.end(), bytes.begin());
  return policy::IpAddress::v6(bytes);
}

asio::ip::address to_asio_address(const policy::IpAddress& address) {
  if (address.is_v4()) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{
        address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
  return asio::ip::address_v6(bytes);
}

asio::awaitable<std::vector<policy::IpAddress>> resolve_host_ips(LookupPool& lookups,
                                                                 std::string host,
                                                                 std::uint16_t port) {
  if (auto literal = policy::parse_ip_address(host)) co_return std::vector{*literal};
  if (!is_plausible_host_name(host)) co_return std::vector<policy::IpAddress>{};
  auto lookup = [&lookups, host = std::move(host),
                 port]() -> asio::awaitable<std::vector<policy::IpAddress>> {
    asio::ip::tcp::resolver resolver(lookups.pool());
    boost::system::error_code error;
    const auto results = resolver.resolve(host, std::to_string(port), error);
    std::vector<policy::IpAddress> out;
    if (error) co_return out;
    for (const auto& entry : results) {
      const policy::IpAddress address = to_ip_address(entry.endpoint().address());
      if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    co_return out;
  };
  co_return co_await asio::co_spawn(lookups.pool(), std::move(lookup), asio::use_awaitable);
}

}  // namespace tandel::sandbox::proxy
