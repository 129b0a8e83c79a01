// Copying bytes both ways between two streams, with half-close passed on.
//
// relay_streams copies a->b and b->a at the same time inside the calling task,
// each direction through its own fixed buffer: bytes are written on as soon
// as they are read, and a direction reads again only once its write is done,
// so nothing is buffered beyond the two buffers. When one side's input ends,
// the other side's sending direction is shut down and the opposite direction
// goes on. It returns once both directions have ended.
//
// Streams are any Asio-style async read/write streams. Customisation points,
// found by argument-dependent lookup or the overloads below:
// `relay_shutdown_send(stream)` (half-close), `relay_cancel(stream)` (abort
// pending operations), and `relay_read_some` / `relay_write_all` (one read,
// one whole write; by default the stream's asynchronous operations). The
// calling task's executor must serialise the task (a strand, or a
// single-threaded context): both directions run on it.
//
// TCP sockets go through socket_io.h: each read and write is tried before the
// task waits. A direction that never has to wait gives the loop a turn every
// kRelayTurnsBeforeYield copies, so other connections on the loop go on.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>  // ahead of Boost 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "sandbox/proxy/socket_io.h"

namespace tandel::sandbox::proxy {

// Bytes each direction reads at once: every relay holds exactly two 8 KiB
// buffers, whatever its peers do.
inline constexpr std::size_t kRelayBufferSize = 8192;

// Copies a direction makes without waiting before it lets other tasks run.
inline constexpr int kRelayTurnsBeforeYield = 16;

inline void relay_shutdown_send(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

inline void relay_cancel(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
}

// Generic streams: their own asynchronous operations. `waited` tells the
// caller whether the task was suspended.
template <typename Stream>
boost::asio::awaitable<std::size_t> relay_read_some(Stream& stream,
                                                    boost::asio::mutable_buffer buffer,
                                                    boost::system::error_code& error,
                                                    bool& waited) {
  waited = true;
  co_return co_await stream.async_read_some(
      buffer, boost::asio::redirect_error(boost::asio::use_awaitable, error));
}

template <typename Stream>
boost::asio::awaitable<void> relay_write_all(Stream& stream, boost::asio::const_buffer data,
                                             boost::system::error_code& error, bool& waited) {
  waited = true;
  co_await boost::asio::async_write(stream, data,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, error));
}

// TCP sockets: tried first, waited for only when they would block.
inline boost::asio::awaitable<std::size_t> relay_read_some(boost::asio::ip::tcp::socket& socket,
                                                           boost::asio::mutable_buffer buffer,
                                                           boost::system::error_code& error,
                                                           bool& waited) {
  return read_some_or_wait(socket, buffer, error, waited);
}

inline boost::asio::awaitable<void> relay_write_all(boost::asio::ip::tcp::socket& socket,
                                                    boost::asio::const_buffer data,
                                                    boost::system::error_code& error,
                                                    bool& waited) {
  return write_all_or_wait(socket, data, error, waited);
}

enum class RelayMode {
  // A direction that fails ends only itself.
  kIndependent,
  // The first error in either direction ends both at once.
  kFirstErrorEndsBoth,
};

struct RelayOutcome {
  boost::system::error_code a_to_b;
  boost::system::error_code b_to_a;
  // The first error either direction met (empty when both ended cleanly).
  boost::system::error_code first_error;
};

namespace internal {

// Copies until `from` ends (then half-closes `to`), an operation fails, or
// `stopped` is found set (it then ends with operation_aborted).
template <typename From, typename To>
boost::asio::awaitable<boost::system::error_code> copy_one_way(
    From& from, To& to, std::array<char, kRelayBufferSize>& buffer, const bool& stopped) {
  namespace asio = boost::asio;
  int turns_without_wait = 0;
  while (true) {
    // The other direction may have failed before this one first ran.
    if (stopped) co_return asio::error::operation_aborted;
    boost::system::error_code error;
    bool read_waited = false;
    const std::size_t n = co_await relay_read_some(from, asio::buffer(buffer), error, read_waited);
    if (stopped) co_return asio::error::operation_aborted;
    bool write_waited = false;
    if (n > 0) {
      boost::system::error_code write_error;
      co_await relay_write_all(to, asio::buffer(buffer.data(), n), write_error, write_waited);
      if (stopped) co_return asio::error::operation_aborted;
      if (write_error) co_return write_error;
    }
    if (error == asio::error::eof) {
      relay_shutdown_send(to);
      co_return boost::system::error_code{};
    }
    if (error) co_return error;
    if (read_waited || write_waited) {
      turns_without_wait = 0;
    } else if (++turns_without_wait == kRelayTurnsBeforeYield) {
      turns_without_wait = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

}  // namespace internal

template <typename A, typename B>
boost::asio::awaitable<RelayOutcome> relay_streams(A& a, B& b,
                                                   RelayMode mode = RelayMode::kIndependent) {
  namespace asio = boost::asio;
  struct State {
    explicit State(const asio::any_io_executor& executor)
        : done(executor, asio::steady_timer::time_point::max()) {}
    std::array<char, kRelayBufferSize> a_buffer;
    std::array<char, kRelayBufferSize> b_buffer;
    asio::steady_timer done;  // cancelled when b->a has ended
    bool b_finished = false;
    bool stopped = false;  // set by the first error in kFirstErrorEndsBoth
    RelayOutcome outcome;
  };
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor);
  const bool stop_on_error = mode == RelayMode::kFirstErrorEndsBoth;

  asio::co_spawn(
      executor, internal::copy_one_way(b, a, state->b_buffer, state->stopped),
      [state, &a, &b, stop_on_error](std::exception_ptr, boost::system::error_code error) {
        state->outcome.b_to_a = error;
        state->b_finished = true;
        if (error && !state->outcome.first_error) state->outcome.first_error = error;
        if (error && stop_on_error) {
          state->stopped = true;
          relay_cancel(a);
          relay_cancel(b);
        }
        state->done.cancel();
      });

  const boost::system::error_code a_error =
      co_await internal::copy_one_way(a, b, state->a_buffer, state->stopped);
  state->outcome.a_to_b = a_error;
  if (a_error && !state->outcome.first_error) state->outcome.first_error = a_error;
  if (a_error && stop_on_error) {
    state->stopped = true;
    relay_cancel(a);
    relay_cancel(b);
  }
  if (!state->b_finished) {
    boost::system::error_code ignored;
    co_await state->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return state->outcome;
}

}  // namespace tandel::sandbox::proxy
