// A bound on decoded request-header memory for the whole process.
//
// HTTP/2's header compression lets a few bytes on the wire name large header
// lists again and again, and each connection bounds only its own. Every
// connection draws from this one budget as header fields are decoded and
// gives back when the request lets go of its head; a field that does not fit
// refuses its request. Thread-safe: connections on every event loop share it.
#pragma once

#include <atomic>
#include <cstddef>

namespace tandel::sandbox::proxy {

// The process-wide bound, counting every copy a request head gets.
inline constexpr std::size_t kProcessHeaderBudget = 128u << 20;

class HeaderBudget {
 public:
  explicit HeaderBudget(std::size_t limit = kProcessHeaderBudget) : limit_(limit) {}
  HeaderBudget(const HeaderBudget&) = delete;
  HeaderBudget& operator=(const HeaderBudget&) = delete;

  // Takes `bytes` when they fit under the limit; false (nothing taken) else.
  bool try_take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace tandel::sandbox::proxy
