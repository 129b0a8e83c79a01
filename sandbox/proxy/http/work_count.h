// Counts the proxy's work in flight, HTTP connections (HTTP/1.x and HTTP/2)
// and HTTP/2 streams alike, so that the memory of a burst of it goes back to
// the system once it is done, whether the burst came as connections or as
// streams on a few of them.
//
// Buffers, parsers, sessions and coroutine frames of work that came and went
// stay in the C heap's free lists, per thread; once the count has fallen to an
// eighth of a peak of at least kReturnMemoryAfterWork, that memory goes back
// to the system. The work still in flight then holds pages all over the heap,
// so it is given back again each time the count falls to an eighth of what it
// was at the last return, while that was at least kFollowUpFrom. The walk of
// the heap this takes happens a few times per burst of load at most; each
// piece of work costs two atomic counter updates. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/platform.h"

namespace tandel::sandbox::proxy::http::internal {

// A peak of this many connections and streams at once is load worth
// returning memory after.
inline constexpr size_t kReturnMemoryAfterWork = 256;
// Memory is returned again after a return with at least this many in flight.
inline constexpr size_t kFollowUpFrom = 8;

// Counts one connection or stream for as long as it lives.
class WorkCount {
 public:
  WorkCount() {
    const size_t now = live_.fetch_add(1, std::memory_order_relaxed) + 1;
    size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  ~WorkCount() {
    const size_t now = live_.fetch_sub(1, std::memory_order_relaxed) - 1;
    size_t peak = peak_.load(std::memory_order_relaxed);
    if (now > peak / 8) return;
    if (peak < kReturnMemoryAfterWork && !follow_up_.load(std::memory_order_relaxed)) return;
    if (peak_.compare_exchange_strong(peak, now, std::memory_order_relaxed)) {
      follow_up_.store(now >= kFollowUpFrom, std::memory_order_relaxed);
      platform::release_free_memory();
    }
  }
  WorkCount(const WorkCount&) = delete;
  WorkCount& operator=(const WorkCount&) = delete;

 private:
  static inline std::atomic<size_t> live_{0};
  static inline std::atomic<size_t> peak_{0};  // the most in flight since memory was last returned
  static inline std::atomic<bool> follow_up_{false};
};

}  // namespace tandel::sandbox::proxy::http::internal
