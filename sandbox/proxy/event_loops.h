// The proxy's runtime: one event loop per worker thread.
//
// A connection is placed on one loop when it is accepted and stays there for
// its whole life, so its steps never hop threads, completing one of its
// operations never wakes another thread, and its tasks need no strand. Loops
// are handed out in turn. Lookups run elsewhere (LookupPool) and post their
// results back to the connection's loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tandel::sandbox::proxy {

class EventLoops {
 public:
  // `count` loops (at least one), not yet running.
  explicit EventLoops(std::size_t count);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The loop that run() drives on its calling thread.
  boost::asio::io_context& first() { return *loops_.front(); }
  // The loop for the next connection. Thread-safe.
  boost::asio::any_io_executor next();

  // Runs the first loop on the calling thread and every other loop on a thread
  // of its own; returns once stop() was called and every thread has ended.
  // Throws std::system_error when a thread cannot be started.
  void run();
  // Stops every loop; pending work is dropped. Thread-safe.
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<WorkGuard> keep_running_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace tandel::sandbox::proxy
