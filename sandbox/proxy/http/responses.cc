#include "sandbox/proxy/http/responses.h"

#include <fmt/format.h>

#include "sandbox/log/labels.h"

namespace tandel::sandbox::proxy::http {

ProxyResponse blocked_response(std::string body) { return {403, std::move(body)}; }
ProxyResponse bad_request_response(std::string body) { return {400, std::move(body)}; }
ProxyResponse bad_gateway_response(std::string body) { return {502, std::move(body)}; }

std::string blocked_body(std::string_view host, uint16_t port, policy::DecisionReason reason,
                         const std::optional<std::string>& matched_rule) {
  std::string body =
      fmt::format("Blocked by sandbox network policy\nDestination: {}:{}\nReason: {}\n",
                  log::sanitize_label(host), port, policy::decision_reason_text(reason));
  if (matched_rule) body += fmt::format("Matched rule: {}\n", log::sanitize_label(*matched_rule));
  return body;
}

}  // namespace tandel::sandbox::proxy::http
