/*
 * Applies the policy's decision to a destination, then overrides it to a block when any resolved
 * address would loop back to one of the proxy's own ports. The decision is logged only after that
 * override, so the record shows the final reason.
 */
#include "sandbox/proxy/decide.h"

#include <algorithm>

#include "sandbox/log/decision_log.h"

namespace tandel::sandbox::proxy {

namespace {

bool reaches_this_machine(const policy::IpAddress& address) {
  if (auto v4 = address.mapped_v4()) return reaches_this_machine(*v4);
  if (address.is_v4()) return address.bytes[0] == 127 || address.bytes[0] == 0;
  // Built once on first use; the initialisation of a function-local static is thread-safe.
  static const policy::IpAddress kLoopbackV6 = [] {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = 1;
    return policy::IpAddress::v6(bytes);
  }();
  return address == kLoopbackV6 || address.is_unspecified();
}

}  // namespace

bool is_own_listener(const std::vector<std::uint16_t>& own_ports, const policy::IpAddress& address,
                     std::uint16_t port) {
  return std::find(own_ports.begin(), own_ports.end(), port) != own_ports.end() &&
         reaches_this_machine(address);
}

policy::Decision decide_and_record(const ProxyService& service, std::string_view protocol,
                                   std::string_view host, std::uint16_t port,
                                   const std::vector<policy::IpAddress>& addresses) {
  policy::Decision decision = policy::decide_destination(*service.policy, host, addresses);
  const bool loops_back =
      std::any_of(addresses.begin(), addresses.end(), [&](const policy::IpAddress& address) {
        return is_own_listener(service.own_ports, address, port);
      });
  // The override replaces any allow or block from the policy, and drops the matched rule and
  // reachable list so no policy result survives it.
  if (loops_back) {
    decision.blocked = true;
    decision.reason = policy::DecisionReason::kOwnListener;
    decision.matched_rule.reset();
    decision.reachable.clear();
  }
  log::log_decision(*service.logger, protocol, host, port, addresses, decision.blocked,
                    decision.reason, decision.matched_rule);
  return decision;
}

}  // namespace tandel::sandbox::proxy
