/*
 * Turns a parsed request head into an outcome: a CONNECT gives either a ready answer or a dialed
 * socket to tunnel to, and a plain request gives either an answer or a dialed socket plus the head
 * to forward. Both handlers follow the same path: check the request, resolve the host, take and
 * record the policy decision, then dial the addresses the decision leaves reachable. The cancel is
 * checked on entry and after each awaited step. Once it is set, an empty outcome, with neither
 * answer nor socket, is returned, and callers read that as the client having gone.
 */
#include "sandbox/proxy/http/proxy_request.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "sandbox/log/decision_log.h"
#include "sandbox/log/labels.h"
#include "sandbox/policy/decision.h"
#include "sandbox/proxy/decide.h"
#include "sandbox/proxy/dialer.h"
#include "sandbox/proxy/http/authority.h"
#include "sandbox/proxy/lookup.h"
#include "sandbox/proxy/proxy_error.h"
#include "sandbox/proxy/socket_io.h"

namespace tandel::sandbox::proxy::http {
namespace {

namespace asio = boost::asio;

// A refusal or error carries only the answer, with no socket (and, for plain requests, no forward
// head), so the caller writes the answer and dials nothing.
ConnectOutcome connect_answer(ProxyResponse response) {
  return {std::move(response), std::nullopt};
}
PlainOutcome plain_answer(ProxyResponse response) {
  return {std::move(response), std::nullopt, {}};
}

}  // namespace

std::string request_error_text(const Error& error) {
  return ProxyError::request(error.message()).display();
}

asio::awaitable<ConnectOutcome> handle_connect(RequestHead request, const ProxyService& service,
                                               RequestCancel& cancel) {
  if (cancel.cancelled()) co_return ConnectOutcome{};
  // No value means the request has no authority to tunnel to. A value holding an error means the
  // authority could not be read, and its message goes to the client.
  std::optional<Result<HostPort>> target = connect_target(request);
  if (!target) co_return connect_answer(bad_request_response("Missing CONNECT authority"));
  if (!target->ok()) {
    co_return connect_answer(bad_request_response(request_error_text(target->error())));
  }
  HostPort destination = std::move(**target);

  std::vector<policy::IpAddress> addresses =
      co_await resolve_host_ips(*service.lookups, destination.host, destination.port, &cancel);
  // Checked again because the client may have gone while the lookup ran.
  if (cancel.cancelled()) co_return ConnectOutcome{};
  policy::Decision decision =
      decide_and_record(service, "connect", destination.host, destination.port, addresses);
  // A blocked destination is answered with the reason and matched rule, and nothing is dialed.
  if (decision.blocked) {
    co_return connect_answer(blocked_response(
        blocked_body(destination.host, destination.port, decision.reason, decision.matched_rule)));
  }

  asio::any_io_executor executor = co_await asio::this_coro::executor;
  DialResult dialed =
      co_await dial_addresses(executor, decision.reachable, destination.port, &cancel);
  if (cancel.cancelled()) co_return ConnectOutcome{};
  // A failed CONNECT dial is logged with the session id and answered 502, while a failed plain
  // dial gets a 400 and no log line.
  if (dialed.error) {
    std::string text = dial_error_text(dialed.error);
    log::write_stderr_line(fmt::format("sandbox: CONNECT target connection failed (session={}): {}",
                                       service.session_id, text));
    co_return connect_answer(bad_gateway_response("Failed to connect to target: " + text));
  }
  co_return ConnectOutcome{std::nullopt, std::move(dialed.socket)};
}

asio::awaitable<PlainOutcome> handle_plain_request(RequestHead request, const ProxyService& service,
                                                   RequestCancel& cancel) {
  if (cancel.cancelled()) co_return PlainOutcome{};
  Result<ProxyTarget> resolved = resolve_plain_target(request);
  if (!resolved.ok()) {
    co_return plain_answer(bad_request_response(request_error_text(resolved.error())));
  }
  ProxyTarget target = std::move(*resolved);

  // Only plain http can be forwarded. Any other scheme is recorded as blocked for an unsupported
  // protocol and refused before any lookup.
  if (target.scheme != "http") {
    log::log_decision(*service.logger, target.scheme, target.host, target.port, {}, true,
                      policy::DecisionReason::kUnsupportedProtocol, std::nullopt);
    co_return plain_answer(blocked_response(blocked_body(
        target.host, target.port, policy::DecisionReason::kUnsupportedProtocol, std::nullopt)));
  }

  std::vector<policy::IpAddress> addresses =
      co_await resolve_host_ips(*service.lookups, target.host, target.port, &cancel);
  if (cancel.cancelled()) co_return PlainOutcome{};
  policy::Decision decision =
      decide_and_record(service, target.scheme, target.host, target.port, addresses);
  if (decision.blocked) {
    co_return plain_answer(blocked_response(
        blocked_body(target.host, target.port, decision.reason, decision.matched_rule)));
  }

  // The forward head is built only after policy allows the target, and a head that cannot be built
  // is answered 400.
  Result<RequestHead> forward_head = build_forward_head(request, target);
  if (!forward_head.ok()) {
    co_return plain_answer(bad_request_response(request_error_text(forward_head.error())));
  }
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  DialResult dialed = co_await dial_addresses(executor, decision.reachable, target.port, &cancel);
  if (cancel.cancelled()) co_return PlainOutcome{};
  if (dialed.error) co_return plain_answer(bad_request_response(dial_error_text(dialed.error)));
  // Set before the socket leaves this function, so it holds for every later write of the forwarded
  // head and body.
  send_small_writes_at_once(dialed.socket, true);
  co_return PlainOutcome{std::nullopt, std::move(dialed.socket), std::move(*forward_head)};
}

}  // namespace tandel::sandbox::proxy::http
