#include "sandbox/proxy/http/responses.h"

#include <gtest/gtest.h>

namespace tandel::sandbox::proxy::http {
namespace {

using policy::DecisionReason;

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

}  // namespace
}  // namespace tandel::sandbox::proxy::http
