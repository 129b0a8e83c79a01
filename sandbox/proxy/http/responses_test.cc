/*
 * Exact-text checks of blocked_body and the three status builders, and http_date against fixed
 * instants.
 */
#include "sandbox/proxy/http/responses.h"

#include <gtest/gtest.h>

namespace tandel::sandbox::proxy::http {
namespace {

using policy::DecisionReason;

// Sanitising turns "::1" into "__1", "a b/c" into "a_b_c", and the CR LF in a rule into "__". Both
// kDefaultDeny and kAllowList read "not on allow list".
TEST(BlockedBody, NamesDestinationReasonAndRuleSanitised) {
  EXPECT_EQ(blocked_body("Example.COM", 443, DecisionReason::kDenyList, "*.example.com"),
            "Blocked by sandbox network policy\nDestination: Example.COM:443\nReason: deny list\n"
            "Matched rule: *.example.com\n");
  EXPECT_EQ(
      blocked_body("::1", 8080, DecisionReason::kDefaultDeny, std::nullopt),
      "Blocked by sandbox network policy\nDestination: __1:8080\nReason: not on allow list\n");
  EXPECT_EQ(
      blocked_body("a b/c", 80, DecisionReason::kUnsupportedProtocol, std::nullopt),
      "Blocked by sandbox network policy\nDestination: a_b_c:80\nReason: unsupported protocol\n");
  EXPECT_EQ(blocked_body("h", 1, DecisionReason::kAllowList, "evil\r\nrule"),
            "Blocked by sandbox network policy\nDestination: h:1\nReason: not on allow list\n"
            "Matched rule: evil__rule\n");
}

TEST(ProxyResponses, StatusPerBuilder) {
  EXPECT_EQ(blocked_response("x").status, 403u);
  EXPECT_EQ(bad_request_response("Missing CONNECT authority").body, "Missing CONNECT authority");
  EXPECT_EQ(bad_request_response("y").status, 400u);
  EXPECT_EQ(bad_gateway_response("z").status, 502u);
}

// Three instants: the IMF-fixdate example itself, a leap day with 999 ms truncated, and the
// clock's epoch.
TEST(ProxyResponses, HttpDate) {
  using namespace std::chrono;
  EXPECT_EQ(http_date(sys_days{1994y / November / 6} + 8h + 49min + 37s),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms),
            "Thu, 29 Feb 2024 23:59:59 GMT");
  EXPECT_EQ(http_date(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace tandel::sandbox::proxy::http
