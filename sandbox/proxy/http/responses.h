// The answers the HTTP proxy gives itself: plain text with the one header
// "content-type: text/plain" (the framing fields and the date are the
// transport's), and the refusal text of a policy decision. Pure; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/policy/decision_reason.h"

namespace tandel::sandbox::proxy::http {

inline constexpr std::string_view kPlainTextType = "text/plain";

struct ProxyResponse {
  unsigned status = 0;
  std::string body;
};

ProxyResponse blocked_response(std::string body);      // 403
ProxyResponse bad_request_response(std::string body);  // 400
ProxyResponse bad_gateway_response(std::string body);  // 502

// The HTTP date of `time` (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"), the
// value of the "date" field that every answer of the proxy's own carries.
std::string http_date(std::chrono::system_clock::time_point time);

// "Blocked by sandbox network policy", "Destination: " host:port, "Reason: "
// and, with a rule, "Matched rule: ", each line ending in a line feed. Host and
// rule are shown sanitised.
std::string blocked_body(std::string_view host, uint16_t port, policy::DecisionReason reason,
                         const std::optional<std::string>& matched_rule);

}  // namespace tandel::sandbox::proxy::http
