/*
 * Builds the proxy's own answers: status wrappers for 403, 400 and 502, the refusal text of a
 * policy decision, and the IMF-fixdate string for the date field.
 */
#include "sandbox/proxy/http/responses.h"

#include <fmt/format.h>

#include "sandbox/log/labels.h"

namespace tandel::sandbox::proxy::http {

ProxyResponse blocked_response(std::string body) { return {403, std::move(body)}; }
ProxyResponse bad_request_response(std::string body) { return {400, std::move(body)}; }
ProxyResponse bad_gateway_response(std::string body) { return {502, std::move(body)}; }

// Host and rule both go through sanitize_label, so line breaks in either cannot add lines to the
// body. The "Matched rule" line appears only when a rule is given.
std::string blocked_body(std::string_view host, uint16_t port, policy::DecisionReason reason,
                         const std::optional<std::string>& matched_rule) {
  std::string body =
      fmt::format("Blocked by sandbox network policy\nDestination: {}:{}\nReason: {}\n",
                  log::sanitize_label(host), port, policy::decision_reason_text(reason));
  if (matched_rule) body += fmt::format("Matched rule: {}\n", log::sanitize_label(*matched_rule));
  return body;
}

std::string http_date(std::chrono::system_clock::time_point time) {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The day count gives the date. The remainder, floored to whole seconds, gives the clock, so
  // 23:59:59.999 is printed as 23:59:59.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::seconds>(time - day));
  return fmt::format(
      "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kWeekdays[std::chrono::weekday(day).c_encoding()],
      static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
      static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
      clock.seconds().count());
}

}  // namespace tandel::sandbox::proxy::http
