// What every connection of the proxy needs, shared: the session id, the
// compiled policy, the decision logger and the lookup pool.
//
// Each connection gets its own copy; the policy and logger are read-only
// shares (the logger serialises its own writes), the pool is thread-safe.
#pragma once

#include <memory>
#include <string>

#include "sandbox/log/decision_log.h"
#include "sandbox/policy/decision.h"
#include "sandbox/proxy/lookup.h"

namespace tandel::sandbox::proxy {

struct ProxyService {
  std::string session_id;
  std::shared_ptr<const policy::CompiledPolicy> policy;
  std::shared_ptr<const log::DecisionLogger> logger;
  std::shared_ptr<LookupPool> lookups;
};

}  // namespace tandel::sandbox::proxy
