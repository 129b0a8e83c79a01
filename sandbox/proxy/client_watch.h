// Watching a client while its request waits on something else (a lookup, a
// dial, an upstream answer), so that a client that goes away is noticed at
// once and its request's work is cancelled.
//
// The watch reads what the client sends meanwhile into `buffer`, where the
// body, the next request or the tunnel finds it afterwards; it stops reading
// once the buffer holds `max_buffered` bytes (a client that sends that much is
// present). A read that fails or ends cancels the request, unless the watch is
// being stopped; stop() then tells that the client has gone all the same.
// Each read is tried before the watch waits: Asio's reactor takes a read that
// returned less than asked for as having drained the socket, and a client's
// end of input that arrived with its request then never wakes an
// asynchronous read. Runs on the socket's
// executor, which must serialise it with the caller (a loop of one thread, or
// a strand).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>  // ahead of Boost 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "sandbox/proxy/request_cancel.h"
#include "sandbox/proxy/socket_io.h"

namespace tandel::sandbox::proxy {

class ClientWatch {
 public:
  ClientWatch(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
              RequestCancel& cancel, std::size_t max_buffered)
      : state_(std::make_shared<State>(socket.get_executor())) {
    boost::asio::co_spawn(socket.get_executor(),
                          watch(socket, buffer, cancel, max_buffered, state_),
                          boost::asio::detached);
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Ends the watch; the buffer is the caller's again afterwards. Cancels the
  // socket's other pending operations too: call it when none is pending.
  boost::asio::awaitable<void> stop(boost::asio::ip::tcp::socket& socket) {
    state_->stopping = true;
    if (state_->running) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
    while (state_->running) {
      state_->ended.expires_at(boost::asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await state_->ended.async_wait(
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

  // After stop(): whether the client's input ended or failed meanwhile. (A
  // plain accessor: GCC 12 miscompiles a bool taken from this coroutine's
  // co_await in some callers.)
  bool client_gone() const { return state_->client_gone; }

 private:
  // What one read takes.
  static constexpr std::size_t kWatchRead = 4096;

  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : ended(executor) {}
    bool running = true;
    bool stopping = false;
    bool client_gone = false;
    boost::asio::steady_timer ended;
  };
  std::shared_ptr<State> state_;

  static boost::asio::awaitable<void> watch(boost::asio::ip::tcp::socket& socket,
                                            boost::beast::flat_buffer& buffer,
                                            RequestCancel& cancel, std::size_t max_buffered,
                                            std::shared_ptr<State> state) {
    while (!state->stopping && buffer.size() < max_buffered) {
      boost::system::error_code ec;
      bool waited = false;
      const std::size_t n =
          co_await read_some_or_wait(socket, buffer.prepare(kWatchRead), ec, waited);
      buffer.commit(n);
      if (ec) {
        if (!state->stopping) cancel.cancel();
        state->client_gone = !(state->stopping && ec == boost::asio::error::operation_aborted);
        break;
      }
    }
    state->running = false;
    state->ended.cancel();
  }
};

}  // namespace tandel::sandbox::proxy
