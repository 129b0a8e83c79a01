// What every connection of the proxy needs, shared: the session id, the
// compiled policy, the decision logger, the lookup pool, the event loops, the
// listeners' ports and the header memory budget.
//
// Each connection gets its own copy; the policy and logger are read-only
// shares (the logger serialises its own writes), the pool and the loops are
// thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "sandbox/log/decision_log.h"
#include "sandbox/policy/decision.h"
#include "sandbox/proxy/event_loops.h"
#include "sandbox/proxy/header_budget.h"
#include "sandbox/proxy/lookup.h"

namespace tandel::sandbox::proxy {

struct ProxyService {
  std::string session_id;
  std::shared_ptr<const policy::CompiledPolicy> policy;
  std::shared_ptr<const log::DecisionLogger> logger;
  std::shared_ptr<LookupPool> lookups;
  // Where accepted connections run; without loops, on a strand of the
  // accepting executor.
  std::shared_ptr<EventLoops> loops;
  // The ports of the proxy's listeners, which no request may be forwarded to.
  std::vector<std::uint16_t> own_ports;
  // Decoded HTTP/2 header memory, counted for the whole process; none: no
  // bound beyond each connection's.
  std::shared_ptr<HeaderBudget> header_budget;
};

// Where a newly accepted connection runs: the least busy event loop, or a
// strand of `fallback`. Either runs the connection's tasks one at a time. The
// lease must live as long as the connection.
inline EventLoops::Placement place_connection(const ProxyService& service,
                                              const boost::asio::any_io_executor& fallback) {
  if (service.loops) return service.loops->place();
  return EventLoops::Placement{boost::asio::make_strand(fallback), {}};
}

}  // namespace tandel::sandbox::proxy
