// Name lookups for the proxy, on threads of their own.
//
// The system resolver blocks; LookupPool runs every lookup on a thread of its
// own so that a slow name holds up neither the runtime's workers nor other
// lookups. Threads are started as lookups arrive, up to a bound, and end after
// a while without work. resolve_host_ips may be awaited from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>  // ahead of Boost 1.74's awaitable.hpp, which uses std::exchange without it
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "sandbox/policy/ip_address.h"
#include "sandbox/proxy/request_cancel.h"

namespace tandel::sandbox::proxy {

// Lookups that may run at the same time; more wait for a free thread.
inline constexpr std::size_t kMaxLookupThreads = 512;
// How long a lookup thread waits for work before it ends.
inline constexpr std::chrono::seconds kLookupThreadIdle{10};

class LookupPool {
 public:
  explicit LookupPool(std::size_t max_threads = kMaxLookupThreads,
                      std::chrono::milliseconds idle = kLookupThreadIdle);
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Runs `job` on an idle thread, on a new one while fewer than the bound
  // exist, or else as soon as a thread is free. Thread-safe. Jobs posted after
  // shutdown() are dropped.
  void post(std::function<void()> job);
  // Drops the jobs still waiting and waits for those in progress.
  void shutdown();
  // Threads alive now (running a job or idle).
  std::size_t threads() const;
  // Lookups the system resolver was asked for so far.
  std::uint64_t lookups_started() const;
  // The addresses the system resolver gives for `host`, each once; empty when
  // the lookup fails. Blocks: call it from a job of this pool.
  std::vector<policy::IpAddress> blocking_lookup(const std::string& host, std::uint16_t port);

 private:
  struct State;
  static void work(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Whether `host` can be a DNS name at all: not empty, and only ASCII letters,
// digits, '-', '.', '_' or non-ASCII bytes. A name with a NUL byte, a space,
// a control character or other punctuation is never looked up.
bool is_plausible_host_name(std::string_view host);

// The addresses of `host`, each once: an address literal gives itself with no
// query; a name goes to the system resolver on the pool, in its ASCII form when
// it holds non-ASCII characters (policy/idna.h); a failed lookup, a name
// without an ASCII form or an implausible name gives an empty list. Never
// fails. With `cancel`, a request already cancelled starts no lookup, and one
// cancelled while its lookup waits for a thread is dropped from the queue
// unlooked-up; both give an empty list.
boost::asio::awaitable<std::vector<policy::IpAddress>> resolve_host_ips(
    LookupPool& lookups, std::string host, std::uint16_t port, RequestCancel* cancel = nullptr);

policy::IpAddress to_ip_address(const boost::asio::ip::address& address);
boost::asio::ip::address to_asio_address(const policy::IpAddress& address);

}  // namespace tandel::sandbox::proxy
