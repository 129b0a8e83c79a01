// The compiled network policy and the verdict for one destination.
//
// A CompiledPolicy is built once per proxy process and shared read-only by
// every connection; decide_destination is pure and takes no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sandbox/policy/decision_reason.h"
#include "sandbox/policy/ip_address.h"
#include "sandbox/policy/network_policy.h"
#include "sandbox/policy/patterns.h"

namespace tandel::sandbox::policy {

struct CompiledPolicy {
  RuleSet deny;
  RuleSet allow;
  bool default_deny = true;
  bool allow_nonempty = false;
};

struct Decision {
  std::optional<std::string> matched_rule;
  bool blocked = true;
  DecisionReason reason = DecisionReason::kDefaultDeny;
  // Where an allowed destination may be connected: the resolved addresses,
  // or, when a network rule of the allow list admitted it, only those of
  // them that this rule covers. Empty when blocked.
  std::vector<IpAddress> reachable;
};

// The deny set, then the allow set; the first rule that fails is returned.
std::variant<CompiledPolicy, PatternError> compile_network_policy(const NetworkPolicy& policy);

// Deny rule, then allow rule, then a non-empty allow list refuses, then the
// default action. `host` is as the client sent it; `addresses` are what it
// resolved to (empty when it did not resolve).
Decision decide_destination(const CompiledPolicy& policy, std::string_view host,
                            const std::vector<IpAddress>& addresses);

}  // namespace tandel::sandbox::policy
