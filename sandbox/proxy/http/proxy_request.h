// What the HTTP proxy does with one request, whichever protocol carried it:
// find the destination, resolve it, decide, write the decision record, and
// either answer (400, 403, 502) or hand back a connection to the destination,
// made only to the addresses that the decision saw.
//
// The protocol layers (HTTP/1.x, HTTP/2) send the answer, or run the tunnel or
// the forwarded exchange over the connection. Each call is independent; many
// run at once on the proxy's runtime.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sandbox/proxy/http/request_head.h"
#include "sandbox/proxy/http/responses.h"
#include "sandbox/proxy/request_cancel.h"
#include "sandbox/proxy/service.h"

namespace tandel::sandbox::proxy::http {

// Either `answer` or `target` is set; neither once `cancel` was cancelled.
struct ConnectOutcome {
  std::optional<ProxyResponse> answer;
  std::optional<boost::asio::ip::tcp::socket> target;
};

// A CONNECT request. An unreachable target writes the "sandbox: CONNECT target
// connection failed" line and answers 502. Once `cancel` is cancelled no
// further step is taken (no record, no connection, no line).
boost::asio::awaitable<ConnectOutcome> handle_connect(RequestHead request,
                                                      const ProxyService& service,
                                                      RequestCancel& cancel);

// Either `answer` or `upstream` (with the head to send on it) is set; neither
// once `cancel` was cancelled.
struct PlainOutcome {
  std::optional<ProxyResponse> answer;
  std::optional<boost::asio::ip::tcp::socket> upstream;
  RequestHead forward_head;
};

// Any other method. A destination that cannot be reached is answered 400 with
// the connection error's text. Cancelling works as for handle_connect.
boost::asio::awaitable<PlainOutcome> handle_plain_request(RequestHead request,
                                                          const ProxyService& service,
                                                          RequestCancel& cancel);

// The text of a request error as a response body: "proxy request error: " and
// the message.
std::string request_error_text(const Error& error);

}  // namespace tandel::sandbox::proxy::http
