// The proxy's decision on one destination, and its record.
//
// The policy decides, except for the proxy's own listeners: a destination
// that resolves to a loopback or unspecified address at one of the proxy's
// ports would have the proxy forward to itself, and each hop would forward
// again, so it is refused whatever the rules say, with the reason
// "own_listener". The addresses checked are the ones a connection would go
// to, so every spelling of such an address that resolves (a name, a short or
// numeric IPv4 form, an IPv4-mapped IPv6 address) is caught alike.
//
// Pure apart from the record; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sandbox/policy/decision.h"
#include "sandbox/policy/ip_address.h"
#include "sandbox/proxy/service.h"

namespace tandel::sandbox::proxy {

// Whether a connection to `address` at `port` would reach one of `own_ports`
// on this machine: a loopback address (127.0.0.0/8, ::1) or an unspecified one
// (0.0.0.0/8, ::), IPv4-mapped forms included.
bool is_own_listener(const std::vector<std::uint16_t>& own_ports, const policy::IpAddress& address,
                     std::uint16_t port);

// The decision for `host` at `port` resolved to `addresses`, after which its
// record is written with `protocol` as the label.
policy::Decision decide_and_record(const ProxyService& service, std::string_view protocol,
                                   std::string_view host, std::uint16_t port,
                                   const std::vector<policy::IpAddress>& addresses);

}  // namespace tandel::sandbox::proxy
