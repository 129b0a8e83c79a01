/*
 * Decodes the client's SOCKS5 greeting and request, and encodes replies. Each decoder checks the
 * bytes field by field. It returns kNeedMore with the total length known so far as soon as a field
 * is missing, and kError as soon as a field is invalid. Otherwise it returns kDone, with needed
 * set to the exact length of the message. The encoders build the address part and the reply from
 * fixed layouts.
 */
#include "sandbox/proxy/socks5/codec.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "sandbox/policy/ip_address.h"

namespace tandel::sandbox::proxy::socks5 {
namespace {

template <typename T>
Decoded<T> need(std::size_t total) {
  Decoded<T> out;
  out.state = DecodeState::kNeedMore;
  out.needed = total;
  return out;
}

template <typename T>
Decoded<T> fail(std::string message) {
  Decoded<T> out;
  out.state = DecodeState::kError;
  out.error = SocksError::protocol(std::move(message));
  return out;
}

void append_port(std::vector<std::uint8_t>& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

}  // namespace

Decoded<Greeting> decode_greeting(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return need<Greeting>(2);
  // The version is judged from the first two bytes, before the method list has arrived.
  if (bytes[0] != kVersion)
    return fail<Greeting>(fmt::format("unsupported SOCKS version: {}", bytes[0]));
  const std::size_t count = bytes[1];
  if (count == 0) return fail<Greeting>("no authentication methods");
  // With a count of 2, the bytes {5,2} ask for 4 bytes in all.
  if (bytes.size() < 2 + count) return need<Greeting>(2 + count);
  Decoded<Greeting> out;
  out.state = DecodeState::kDone;
  out.needed = 2 + count;
  for (std::size_t i = 0; i < count; ++i) {
    // The order of the offered methods does not matter. If 0x00 appears anywhere it is selected;
    // otherwise the default 0xFF (none acceptable) remains.
    if (bytes[2 + i] == kMethodNoAuth) out.value.method = kMethodNoAuth;
  }
  return out;
}

Decoded<SocksRequest> decode_request(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return need<SocksRequest>(4);
  if (bytes[0] != kVersion) {
    return fail<SocksRequest>(fmt::format("unsupported SOCKS version in request: {}", bytes[0]));
  }
  const std::uint8_t type = bytes[3];
  std::size_t address_end = 0;
  std::string host;
  switch (type) {
    case kAddressIpv4:
      address_end = 4 + 4;
      if (bytes.size() < address_end + 2) return need<SocksRequest>(address_end + 2);
      host = policy::IpAddress::v4(bytes[4], bytes[5], bytes[6], bytes[7]).to_string();
      break;
    case kAddressIpv6: {
      address_end = 4 + 16;
      if (bytes.size() < address_end + 2) return need<SocksRequest>(address_end + 2);
      std::array<std::uint8_t, 16> raw{};
      std::copy(bytes.begin() + 4, bytes.begin() + 20, raw.begin());
      host = policy::IpAddress::v6(raw).to_string();
      break;
    }
    case kAddressDomain: {
      // The length byte must arrive before the end of the domain is known. For "abc" the length is
      // 3, so address_end is 5 + 3 = 8.
      if (bytes.size() < 5) return need<SocksRequest>(5);
      address_end = 5 + bytes[4];
      if (bytes.size() < address_end) return need<SocksRequest>(address_end);
      host.assign(reinterpret_cast<const char*>(bytes.data()) + 5, bytes[4]);
      // The name is checked as soon as its bytes are in, so a bad encoding fails before the port
      // arrives. A length of 0 passes and gives an empty host.
      if (!base::is_valid_utf8(host)) return fail<SocksRequest>("invalid domain encoding");
      if (bytes.size() < address_end + 2) return need<SocksRequest>(address_end + 2);
      break;
    }
    default:
      return fail<SocksRequest>(fmt::format("unsupported address type: {}", type));
  }
  Decoded<SocksRequest> out;
  out.state = DecodeState::kDone;
  out.needed = address_end + 2;
  out.value.host = std::move(host);
  out.value.command = bytes[1];
  // The port is big-endian: the bytes 0x01 0xBB give 443.
  out.value.port = static_cast<std::uint16_t>(bytes[address_end] << 8 | bytes[address_end + 1]);
  // address_bytes runs from ATYP at byte 3 through the port. The command at byte 1 is stored
  // without judgement, and the reserved byte 2 is never read.
  out.value.address_bytes.assign(bytes.begin() + 3, bytes.begin() + address_end + 2);
  return out;
}

// Type, 16 IPv6 bytes and the port.
constexpr std::size_t kLongestEncodedAddress = 1 + 16 + 2;

std::vector<std::uint8_t> encode_socks_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::vector<std::uint8_t> out;
  out.reserve(kLongestEncodedAddress);
  const auto address = endpoint.address();
  if (address.is_v4()) {
    out.push_back(kAddressIpv4);
    const auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(kAddressIpv6);
    const auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // The port is written big-endian: 0x1234 gives 0x12 0x34.
  append_port(out, endpoint.port());
  return out;
}

std::vector<std::uint8_t> encode_reply(Reply reply, std::span<const std::uint8_t> address) {
  // With unspecified_address() the reply is 3 + 7 = 10 bytes.
  std::vector<std::uint8_t> out(3 + address.size());
  out[0] = kVersion;
  out[1] = static_cast<std::uint8_t>(reply);
  out[2] = 0x00;
  std::copy(address.begin(), address.end(), out.begin() + 3);
  return out;
}

std::vector<std::uint8_t> unspecified_address() { return {kAddressIpv4, 0, 0, 0, 0, 0, 0}; }

}  // namespace tandel::sandbox::proxy::socks5
