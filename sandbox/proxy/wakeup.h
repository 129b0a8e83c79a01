// Wakes one task that waits for some state to change.
//
// The waiter checks its condition, then calls wait(); whoever changes the
// state calls notify(). A Wakeup serves one waiter at a time: arming the
// timer again cancels the pending wait, so two tasks sharing one would wake
// each other in turn for ever. Give each waiting task a Wakeup of its own.
// No wake-up is lost as long as the check and the wait() run without a
// suspension between them, on the executor that runs every notify() (a loop of
// one thread, or a strand).
#pragma once

#include <utility>  // ahead of Boost 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tandel::sandbox::proxy {

class Wakeup {
 public:
  template <class Executor>
  explicit Wakeup(const Executor& executor) : timer_(executor) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Ends the pending wait, if there is one.
  void notify() { timer_.cancel(); }
  // Returns at the next notify() (or once the executor shuts down).
  boost::asio::awaitable<void> wait() {
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace tandel::sandbox::proxy
