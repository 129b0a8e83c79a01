// The proxy's runtime: one event loop per worker thread.
//
// A connection is placed on one loop when it is accepted and stays there for
// its whole life, so its steps never hop threads, completing one of its
// operations never wakes another thread, and its tasks need no strand. A new
// connection stays on the first loop, which accepts, unless that loop holds
// more than kAcceptingLoopSlack connections more than the least busy loop;
// then it goes to the least busy one (the lowest on a tie). Connections that
// come one after another thus never change threads, and many at once spread
// evenly. Lookups run elsewhere (LookupPool) and post their results back to
// the connection's loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tandel::sandbox::proxy {

// How many connections more than the least busy loop the accepting loop may
// hold before new ones go elsewhere.
inline constexpr std::size_t kAcceptingLoopSlack = 2;

class EventLoops {
 public:
  // `count` loops (at least one), not yet running.
  explicit EventLoops(std::size_t count);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The loop that run() drives on its calling thread.
  boost::asio::io_context& first() { return *loops_.front(); }
  // Counts one connection on a loop for as long as it lives.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : connections_(std::exchange(other.connections_, nullptr)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        connections_ = std::exchange(other.connections_, nullptr);
      }
      return *this;
    }
    ~Lease() { release(); }

   private:
    friend class EventLoops;
    explicit Lease(std::atomic<std::size_t>* connections) : connections_(connections) {}
    void release() {
      if (connections_) connections_->fetch_sub(1, std::memory_order_relaxed);
      connections_ = nullptr;
    }
    std::atomic<std::size_t>* connections_ = nullptr;
  };

  struct Placement {
    boost::asio::any_io_executor executor;
    Lease lease;
  };

  // The loop for a new connection, counted until the lease ends. Thread-safe.
  Placement place();

  // Runs the first loop on the calling thread and every other loop on a thread
  // of its own; returns once stop() was called and every thread has ended.
  // Throws std::system_error when a thread cannot be started.
  void run();
  // Stops every loop; pending work is dropped. Thread-safe.
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // Declared before the loops: leases held by handlers that a loop destroys
  // when it goes away still find their counters.
  std::unique_ptr<std::atomic<std::size_t>[]> connections_;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<WorkGuard> keep_running_;
};

}  // namespace tandel::sandbox::proxy
