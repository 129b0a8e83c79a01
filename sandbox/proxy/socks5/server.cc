/*
 * Runs a SOCKS5 proxy on Boost.Asio coroutines: an accept loop places each new connection on an
 * executor and spawns one coroutine per client, which runs the handshake and then closes the
 * socket. The handshake reads the greeting and the request by calling a decoder again and again on
 * a growing buffer, then resolves the host, asks the policy for a decision, dials and replies.
 * While the lookup and the dial run, a ClientWatch reads from the client, so a client that leaves
 * cancels the work, and any bytes it sent early are forwarded after the success reply. Failures
 * come back as an optional SocksError, which the per-client task writes to standard error.
 */
#include "sandbox/proxy/socks5/server.h"

#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/escape.h"
#include "sandbox/log/labels.h"
#include "sandbox/proxy/client_watch.h"
#include "sandbox/proxy/decide.h"
#include "sandbox/proxy/dialer.h"
#include "sandbox/proxy/proxy_error.h"
#include "sandbox/proxy/relay.h"
#include "sandbox/proxy/socket_io.h"

namespace tandel::sandbox::proxy::socks5 {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// What a client may send ahead of the reply that the proxy keeps for the
// destination; beyond it the proxy stops reading until the reply.
constexpr std::size_t kMaxEarlyBytes = 64 * 1024;

// How long accepting pauses after running out of descriptors or memory.
constexpr std::chrono::seconds kAcceptPause{1};

// These errors mean descriptors, buffers or memory are exhausted; the accept loop pauses on them
// instead of retrying at once.
bool is_resource_error(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory ||
         error == boost::system::errc::too_many_files_open_in_system;
}

// Reads into `buffer` until it holds `total` bytes.
asio::awaitable<boost::system::error_code> read_up_to(tcp::socket& client,
                                                      std::vector<std::uint8_t>& buffer,
                                                      std::size_t total) {
  // The buffer is grown to `total` and only the missing tail is read in place, then cut back to
  // `have + n`, so after a short read it holds only bytes that arrived. Example: with 2 bytes held
  // and total 5, up to 3 bytes are read into [2,5); if only 1 arrives, the buffer ends at size 3.
  const std::size_t have = buffer.size();
  buffer.resize(total);
  boost::system::error_code error;
  const std::size_t n =
      co_await read_exact(client, asio::buffer(buffer.data() + have, total - have), error);
  buffer.resize(have + n);
  co_return error;
}

// Reads one message, feeding `decode` until it is done or fails.
template <typename T, typename Decode>
asio::awaitable<Decoded<T>> read_message(tcp::socket& client, Decode decode) {
  // The buffer starts empty, so the first decode call sees zero bytes and says how many it needs;
  // each later call sees the whole message so far, not only the new bytes.
  std::vector<std::uint8_t> buffer;
  while (true) {
    Decoded<T> decoded = decode(std::span<const std::uint8_t>(buffer));
    if (decoded.state != DecodeState::kNeedMore) co_return decoded;
    // `needed` is the total length the decoder wants, not an increment; read_up_to reads only the
    // difference.
    const auto error = co_await read_up_to(client, buffer, decoded.needed);
    if (error) {
      // A read failure is turned into a decode error carrying an I/O SocksError, so callers check
      // only `state`.
      decoded.state = DecodeState::kError;
      decoded.error = SocksError::io(io_error_text(error));
      co_return decoded;
    }
  }
}

}  // namespace

asio::awaitable<std::optional<SocksError>> send_socks_reply(tcp::socket& client, Reply reply,
                                                            std::span<const std::uint8_t> address) {
  // Encodes the reply and writes every byte; a write error becomes an I/O SocksError, and success
  // returns nullopt.
  const std::vector<std::uint8_t> bytes = encode_reply(reply, address);
  const boost::system::error_code error = co_await write_all(client, asio::buffer(bytes));
  if (error) co_return SocksError::io(io_error_text(error));
  co_return std::nullopt;
}

asio::awaitable<std::optional<SocksError>> socks5_handshake(tcp::socket& client,
                                                            const ProxyService& service) {
  // Greeting and method selection.
  const auto greeting = co_await read_message<Greeting>(client, decode_greeting);
  if (greeting.state == DecodeState::kError) co_return greeting.error;
  // The selection echoes the method the decoder chose and is written before that method is
  // checked, so a client offered no acceptable method still receives the answer before the
  // handshake fails.
  const std::uint8_t selection[] = {kVersion, greeting.value.method};
  const boost::system::error_code write_error = co_await write_all(client, asio::buffer(selection));
  if (write_error) co_return SocksError::io(io_error_text(write_error));
  if (greeting.value.method != kMethodNoAuth) {
    co_return SocksError::protocol("no acceptable authentication method");
  }

  // Request.
  auto request = co_await read_message<SocksRequest>(client, decode_request);
  // A malformed request still gets a general-failure reply with the unspecified address; if
  // writing that reply fails, the write error is returned in place of the decode error.
  if (request.state == DecodeState::kError) {
    if (auto failed =
            co_await send_socks_reply(client, Reply::kGeneralFailure, unspecified_address())) {
      co_return failed;
    }
    co_return request.error;
  }
  const SocksRequest& target = request.value;
  // Any command other than CONNECT is answered with command-not-supported, echoing the address
  // bytes of the request.
  if (target.command != kCommandConnect) {
    if (auto failed =
            co_await send_socks_reply(client, Reply::kCommandNotSupported, target.address_bytes)) {
      co_return failed;
    }
    co_return SocksError::protocol(fmt::format("unsupported command: {}", target.command));
  }

  // From here until the reply the client only waits; watching it means a
  // client that leaves costs no lookup, no record and no dial. What it sends
  // ahead of the reply goes to the destination first.
  RequestCancel cancel;
  beast::flat_buffer early;
  ClientWatch watch(client, early, cancel, kMaxEarlyBytes);
  const std::vector<policy::IpAddress> addresses =
      co_await resolve_host_ips(*service.lookups, target.host, target.port, &cancel);
  // If the client left during the lookup, the handshake ends without an error, so nothing is
  // logged and no decision is recorded.
  if (cancel.cancelled()) co_return std::nullopt;
  const policy::Decision decision =
      decide_and_record(service, "socks5", target.host, target.port, addresses);
  // Starts as a host-not-found failure with an unconnected socket; it stays that way when the
  // policy blocks, and is replaced by the dial result otherwise.
  DialResult dialed{asio::error::host_not_found, tcp::socket(client.get_executor())};
  if (!decision.blocked) {
    dialed = co_await dial_addresses(co_await asio::this_coro::executor, decision.reachable,
                                     target.port, &cancel);
    if (cancel.cancelled()) co_return std::nullopt;
  }
  // The watch is stopped before any reply is written, so no more client bytes go into `early`;
  // client_gone is checked after stopping because the client may leave just as the dial ends.
  co_await watch.stop(client);
  if (watch.client_gone()) co_return std::nullopt;  // gone as the dial ended

  if (decision.blocked) {
    if (auto failed = co_await send_socks_reply(client, Reply::kNotAllowed, target.address_bytes)) {
      co_return failed;
    }
    co_return SocksError(SocksError::Kind::kPolicyDenied,
                         fmt::format("{}:{} denied by policy", target.host, target.port));
  }
  if (dialed.error) {
    // Only a refused connection maps to kConnectionRefused; every other dial error is reported as
    // host unreachable.
    const Reply reply = dialed.error == asio::error::connection_refused ? Reply::kConnectionRefused
                                                                        : Reply::kHostUnreachable;
    if (auto failed = co_await send_socks_reply(client, reply, target.address_bytes))
      co_return failed;
    co_return SocksError::io(fmt::format("failed to connect to {}: {}",
                                         format_authority(target.host, target.port),
                                         dial_error_text(dialed.error)));
  }
  boost::system::error_code local_error;
  // The reply carries the dialed socket's local endpoint as the bound address; if that cannot be
  // read, the unspecified address is sent instead.
  const tcp::endpoint local = dialed.socket.local_endpoint(local_error);
  const std::vector<std::uint8_t> bound =
      local_error ? unspecified_address() : encode_socks_address(local);
  if (auto failed = co_await send_socks_reply(client, Reply::kSucceeded, bound)) co_return failed;
  // Bytes the client sent before the reply go to the destination before relaying starts, which
  // keeps them ahead of later client data.
  if (early.size() > 0) {
    const boost::system::error_code early_error = co_await write_all(dialed.socket, early.data());
    if (early_error) co_return SocksError::io(io_error_text(early_error));
  }

  co_await relay_streams(client, dialed.socket, RelayMode::kIndependent);
  co_return std::nullopt;
}

asio::awaitable<void> handle_socks_client(tcp::socket client, ProxyService service) {
  std::optional<SocksError> failure = co_await socks5_handshake(client, service);
  // The socket is closed whatever the outcome, and close errors are ignored; the logged message
  // has its control characters escaped.
  boost::system::error_code ignored;
  client.close(ignored);
  if (failure) {
    log::write_stderr_line(
        base::escape_control_characters("sandbox: SOCKS5 client error: " + failure->display()));
  }
}

asio::awaitable<void> socks_accept_loop(tcp::acceptor listener, ProxyService service) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  while (true) {
    boost::system::error_code error;
    // The placement chooses the executor for the new socket; its lease is moved into the
    // completion handler below, so it is held until the client task completes.
    EventLoops::Placement placement = place_connection(service, executor);
    tcp::socket client = co_await listener.async_accept(
        placement.executor, asio::redirect_error(asio::use_awaitable, error));
    // Accept errors are logged and accepting goes on; only resource errors first sleep for
    // kAcceptPause (1 s), and the timer's own result overwrites `error` and is ignored.
    if (error) {
      log::write_stderr_line("sandbox: SOCKS5 accept error: " + io_error_text(error));
      if (is_resource_error(error)) {
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      }
      continue;
    }
    // The executor is read before `client` is moved into the coroutine.
    const auto client_executor = client.get_executor();
    asio::co_spawn(
        client_executor, handle_socks_client(std::move(client), service),
        [lease = std::move(placement.lease)](std::exception_ptr failure) {
          // The handler logs only exceptions that escape the client task; ordinary failures were
          // already logged by handle_socks_client.
          if (!failure) return;
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            log::write_stderr_line(std::string("sandbox: SOCKS5 client error: ") + e.what());
          } catch (...) {
            log::write_stderr_line("sandbox: SOCKS5 client error: unexpected failure");
          }
        });
  }
}

}  // namespace tandel::sandbox::proxy::socks5
