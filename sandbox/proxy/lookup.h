// Name lookups for the proxy, on threads of their own.
//
// The system resolver blocks; LookupPool runs every lookup on one of a fixed
// set of threads so that a slow name holds up neither the runtime's workers
// nor other lookups. resolve_host_ips may be awaited from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>  // ahead of Boost 1.74's awaitable.hpp, which uses std::exchange without it
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include "sandbox/policy/ip_address.h"

namespace tandel::sandbox::proxy {

// Lookups that may run at the same time.
inline constexpr std::size_t kLookupThreads = 64;

class LookupPool {
 public:
  explicit LookupPool(std::size_t threads = kLookupThreads) : pool_(threads) {}
  // Waits for lookups in progress; later ones are dropped.
  void shutdown() {
    pool_.stop();
    pool_.join();
  }
  boost::asio::thread_pool& pool() { return pool_; }

 private:
  boost::asio::thread_pool pool_;
};

// Whether `host` can be a DNS name at all: not empty, and only ASCII letters,
// digits, '-', '.', '_' or non-ASCII bytes. A name with a NUL byte, a space,
// a control character or other punctuation is never looked up.
bool is_plausible_host_name(std::string_view host);

// The addresses of `host`, each once: an address literal gives itself with no
// query; a name goes to the system resolver on the pool; a failed lookup or an
// implausible name gives an empty list. Never fails.
boost::asio::awaitable<std::vector<policy::IpAddress>> resolve_host_ips(LookupPool& lookups,
                                                                        std::string host,
                                                                        std::uint16_t port);

policy::IpAddress to_ip_address(const boost::asio::ip::address& address);
boost::asio::ip::address to_asio_address(const policy::IpAddress& address);

}  // namespace tandel::sandbox::proxy
