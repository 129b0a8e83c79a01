// Copying bytes both ways between two streams, with half-close passed on.
//
// relay_streams copies a->b and b->a at the same time inside the calling task,
// each direction through its own fixed buffer: bytes are written on as soon
// as they are read, and a direction reads again only once its write is done,
// so nothing is buffered beyond the two buffers. When one side's input ends,
// the other side's sending direction is shut down and the opposite direction
// goes on. It returns once both directions have ended.
//
// Streams are any Asio-style async read/write streams. Two customisation
// points, found by argument-dependent lookup or the overloads below:
// `relay_shutdown_send(stream)` (half-close) and `relay_cancel(stream)`
// (abort pending operations). The calling task's executor must serialise the
// task (a strand, or a single-threaded context): both directions run on it.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>  // ahead of Boost 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tandel::sandbox::proxy {

// Bytes each direction reads at once: every relay holds exactly two 8 KiB
// buffers, whatever its peers do.
inline constexpr std::size_t kRelayBufferSize = 8192;

inline void relay_shutdown_send(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

inline void relay_cancel(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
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

// Copies until `from` ends (then half-closes `to`) or an operation fails.
template <typename From, typename To>
boost::asio::awaitable<boost::system::error_code> copy_one_way(
    From& from, To& to, std::array<char, kRelayBufferSize>& buffer) {
  namespace asio = boost::asio;
  while (true) {
    boost::system::error_code error;
    const std::size_t n = co_await from.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (n > 0) {
      boost::system::error_code write_error;
      co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, write_error));
      if (write_error) co_return write_error;
    }
    if (error == asio::error::eof) {
      relay_shutdown_send(to);
      co_return boost::system::error_code{};
    }
    if (error) co_return error;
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
    RelayOutcome outcome;
  };
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor);
  const bool stop_on_error = mode == RelayMode::kFirstErrorEndsBoth;

  asio::co_spawn(
      executor, internal::copy_one_way(b, a, state->b_buffer),
      [state, &a, &b, stop_on_error](std::exception_ptr, boost::system::error_code error) {
        state->outcome.b_to_a = error;
        state->b_finished = true;
        if (error && !state->outcome.first_error) state->outcome.first_error = error;
        if (error && stop_on_error) {
          relay_cancel(a);
          relay_cancel(b);
        }
        state->done.cancel();
      });

  const boost::system::error_code a_error = co_await internal::copy_one_way(a, b, state->a_buffer);
  state->outcome.a_to_b = a_error;
  if (a_error && !state->outcome.first_error) state->outcome.first_error = a_error;
  if (a_error && stop_on_error) {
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
