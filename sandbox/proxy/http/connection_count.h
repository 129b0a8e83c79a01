// Counts the proxy's HTTP connections, HTTP/1.x and HTTP/2 alike, so that
// the memory of a burst of them goes back to the system once they have gone.
//
// Buffers, parsers, sessions and coroutine frames of connections that came
// and went stay in the C heap's free lists, per thread; once the count has
// fallen to an eighth of a peak of at least kReturnMemoryAfterConnections,
// that memory goes back to the system. The connections still open then hold
// pages all over the heap, so it is given back again each time the count
// falls to an eighth of what it was at the last return, while that was at
// least kFollowUpFrom. The walk of the heap this takes happens a few times per
// burst of load at most. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/platform.h"

namespace tandel::sandbox::proxy::http::internal {

// A peak of this many connections at once is load worth returning memory after.
inline constexpr size_t kReturnMemoryAfterConnections = 256;
// Memory is returned again after a return with at least this many open.
inline constexpr size_t kFollowUpFrom = 8;

// Counts one connection for as long as it lives.
class ConnectionCount {
 public:
  ConnectionCount() {
    const size_t now = live_.fetch_add(1, std::memory_order_relaxed) + 1;
    size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  ~ConnectionCount() {
    const size_t now = live_.fetch_sub(1, std::memory_order_relaxed) - 1;
    size_t peak = peak_.load(std::memory_order_relaxed);
    if (now > peak / 8) return;
    if (peak < kReturnMemoryAfterConnections && !follow_up_.load(std::memory_order_relaxed)) return;
    if (peak_.compare_exchange_strong(peak, now, std::memory_order_relaxed)) {
      follow_up_.store(now >= kFollowUpFrom, std::memory_order_relaxed);
      platform::release_free_memory();
    }
  }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  static inline std::atomic<size_t> live_{0};
  static inline std::atomic<size_t> peak_{0};  // the most open since memory was last returned
  static inline std::atomic<bool> follow_up_{false};
};

}  // namespace tandel::sandbox::proxy::http::internal
