/*
 * Runs the listener's accept loop and, for each accepted connection, a coroutine that buffers the
 * first bytes until detect_wire_protocol picks HTTP/1.x or HTTP/2. It then hands the socket and
 * those buffered bytes to the matching server. Each socket is created on the executor its
 * Placement names. Its Lease rides in the co_spawn completion handler, so the count lasts as long
 * as the connection's coroutine.
 */
#include "sandbox/proxy/http/connection.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "sandbox/log/labels.h"
#include "sandbox/proxy/http/connection_internal.h"
#include "sandbox/proxy/http/preface.h"
#include "sandbox/proxy/proxy_error.h"
#include "sandbox/proxy/relay.h"
#include "sandbox/proxy/socket_io.h"

namespace tandel::sandbox::proxy::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using internal::ec_awaitable;

constexpr size_t kFirstRead = 4096;
constexpr std::chrono::seconds kAcceptPause{1};

// Accept errors that concern only the arriving connection.
bool is_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

}  // namespace

asio::awaitable<void> http_accept_loop(tcp::acceptor acceptor, ProxyService service) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    boost::system::error_code ec;
    // Placing before accepting binds the new socket to the chosen loop's executor from the start.
    // If accept fails, the placement is dropped at the end of the iteration, and its lease gives
    // the count back.
    EventLoops::Placement placement = place_connection(service, acceptor.get_executor());
    tcp::socket socket = co_await acceptor.async_accept(placement.executor, ec_awaitable(ec));
    if (ec) {
      if (is_connection_error(ec)) continue;
      // Other accept errors wait kAcceptPause before retrying so that a lasting error does not
      // spin this loop; the wait's own error is ignored.
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(ec_awaitable(ec));
      continue;
    }
    send_small_writes_at_once(socket, true);
    // The handler ignores the exception, so a failing connection ends only itself; destroying the
    // handler ends the lease.
    asio::co_spawn(socket.get_executor(), serve_proxy_connection(std::move(socket), service),
                   [lease = std::move(placement.lease)](std::exception_ptr) {});
  }
}

asio::awaitable<void> serve_proxy_connection(tcp::socket socket, ProxyService service) {
  beast::flat_buffer buffer;
  for (;;) {
    // This judges everything buffered so far, starting from an empty buffer. The buffer is moved
    // on, so bytes read while deciding reach the chosen server.
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    switch (detect_wire_protocol(seen)) {
      case WireProtocol::kHttp1:
        co_await internal::serve_http1(std::move(socket), std::move(buffer), std::move(service));
        co_return;
      case WireProtocol::kHttp2:
        co_await internal::serve_http2(std::move(socket), std::move(buffer), std::move(service));
        co_return;
      case WireProtocol::kNeedMore:
        break;
    }
    boost::system::error_code ec;
    // Each read appends at most kFirstRead bytes; a read error or end of stream ends the
    // connection without a reply.
    size_t n = co_await socket.async_read_some(buffer.prepare(kFirstRead), ec_awaitable(ec));
    if (ec) co_return;
    buffer.commit(n);
  }
}

asio::awaitable<void> run_connect_tunnel(tcp::socket client, std::string already_read,
                                         tcp::socket target, std::string session_id) {
  boost::system::error_code ec;
  // Bytes the client sent behind the CONNECT head must reach the target before relaying starts, or
  // they would be lost. A failed write is logged and the relay is skipped.
  if (!already_read.empty()) {
    co_await asio::async_write(target, asio::buffer(already_read), ec_awaitable(ec));
    if (ec) {
      internal::log_tunnel_error(session_id, io_error_text(ec));
      co_return;
    }
  }
  send_small_writes_at_once(client, false);
  RelayOutcome outcome = co_await relay_streams(client, target, RelayMode::kFirstErrorEndsBoth);
  if (outcome.first_error)
    internal::log_tunnel_error(session_id, io_error_text(outcome.first_error));
}

namespace internal {

void log_tunnel_error(std::string_view session_id, std::string_view error_text) {
  log::write_stderr_line(fmt::format("sandbox: CONNECT tunnel error (session={}): {}", session_id,
                                     ProxyError::request(std::string(error_text)).display()));
}

std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Only ASCII A to Z change; every other byte passes through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace internal
}  // namespace tandel::sandbox::proxy::http
