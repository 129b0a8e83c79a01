/*
 * Compiles a network policy into deny and allow rule sets and decides each destination against
 * them. decide_destination tries the deny set, then the allow set, then the policy's fallbacks.
 * When an allow rule matched, addresses_admitted_by narrows the resolved addresses to those that
 * this rule covers.
 */
#include "sandbox/policy/decision.h"

namespace tandel::sandbox::policy {
namespace {

// A rule that matched the host by name admits every address it resolved to;
// a network rule admits only the addresses inside its network.
std::vector<IpAddress> addresses_admitted_by(const RuleSet& rules, std::string_view host,
                                             const std::string& rule,
                                             const std::vector<IpAddress>& addresses) {
  if (find_match(rules, host, {}) == rule) return addresses;
  std::vector<IpAddress> admitted;
  for (const IpAddress& address : addresses) {
    if (find_match(rules, host, {address}) == rule) admitted.push_back(address);
  }
  return admitted;
}

}  // namespace

std::variant<CompiledPolicy, PatternError> compile_network_policy(const NetworkPolicy& policy) {
  CompiledPolicy compiled;
  auto deny = build_rule_set(policy.deny);
  // An error in the deny list is returned before the allow list is even built.
  if (auto* error = std::get_if<PatternError>(&deny)) return std::move(*error);
  auto allow = build_rule_set(policy.allow);
  if (auto* error = std::get_if<PatternError>(&allow)) return std::move(*error);
  compiled.deny = std::move(std::get<RuleSet>(deny));
  compiled.allow = std::move(std::get<RuleSet>(allow));
  compiled.default_deny = policy.default_action == DefaultAction::kDeny;
  compiled.allow_nonempty = !policy.allow.empty();
  return compiled;
}

Decision decide_destination(const CompiledPolicy& policy, std::string_view host,
                            const std::vector<IpAddress>& addresses) {
  if (auto rule = find_match(policy.deny, host, addresses)) {
    return {std::move(rule), true, DecisionReason::kDenyList, {}};
  }
  if (auto rule = find_match(policy.allow, host, addresses)) {
    std::vector<IpAddress> reachable = addresses_admitted_by(policy.allow, host, *rule, addresses);
    return {std::move(rule), false, DecisionReason::kAllowList, std::move(reachable)};
  }
  // An allow list that exists but did not match refuses with reason allow_list, so default_deny
  // only takes effect when the allow list is empty.
  if (policy.allow_nonempty) return {std::nullopt, true, DecisionReason::kAllowList, {}};
  if (policy.default_deny) return {std::nullopt, true, DecisionReason::kDefaultDeny, {}};
  return {std::nullopt, false, DecisionReason::kDefaultAllow, addresses};
}

}  // namespace tandel::sandbox::policy
