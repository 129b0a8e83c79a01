// Why a destination was allowed or refused: the names the decision log writes
// and the texts an HTTP refusal shows.
#pragma once

#include <cstdint>
#include <string_view>

namespace tandel::sandbox::policy {

enum class DecisionReason : std::uint8_t {
  kDenyList = 0,
  kAllowList = 1,
  kDefaultDeny = 2,
  kDefaultAllow = 3,
  kPolicyInvalid = 4,  // part of the log's vocabulary; no decision produces it
  kUnsupportedProtocol = 5,
  // The destination is one of the proxy's own listeners: refused whatever the
  // rules say, since forwarding there would feed the proxy its own requests.
  kOwnListener = 6,
};

// "deny_list", "allow_list", "default_deny", "default_allow",
// "policy_invalid", "unsupported_protocol", "own_listener".
constexpr std::string_view decision_reason_log_name(DecisionReason reason) {
  switch (reason) {
    case DecisionReason::kDenyList:
      return "deny_list";
    case DecisionReason::kAllowList:
      return "allow_list";
    case DecisionReason::kDefaultDeny:
      return "default_deny";
    case DecisionReason::kDefaultAllow:
      return "default_allow";
    case DecisionReason::kPolicyInvalid:
      return "policy_invalid";
    case DecisionReason::kUnsupportedProtocol:
      return "unsupported_protocol";
    case DecisionReason::kOwnListener:
      return "own_listener";
  }
  return "policy_invalid";
}

// The text after "Reason: " on a refusal page.
constexpr std::string_view decision_reason_text(DecisionReason reason) {
  switch (reason) {
    case DecisionReason::kDenyList:
      return "deny list";
    case DecisionReason::kAllowList:
      return "not on allow list";
    case DecisionReason::kDefaultDeny:
      return "not on allow list";
    case DecisionReason::kDefaultAllow:
      return "allowed by default";
    case DecisionReason::kPolicyInvalid:
      return "policy invalid";
    case DecisionReason::kUnsupportedProtocol:
      return "unsupported protocol";
    case DecisionReason::kOwnListener:
      return "the proxy's own listener";
  }
  return "policy invalid";
}

}  // namespace tandel::sandbox::policy
