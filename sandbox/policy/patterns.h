// Rule patterns of the network policy and host matching.
//
// A rule is an exact host, a wildcard "*.suffix", or an IP network (address
// with a prefix length or a netmask). Rules may be written loosely (Markdown
// links, URLs with scheme, port and path, bracketed IPv6, any case, trailing
// dots); compiling reduces them to a normalised host. A host with non-ASCII
// characters is compared in its ASCII form (idna.h), the form clients send, so
// "bücher.test" and "xn--bcher-kva.test" are one rule; an ASCII host is
// compared as it is. Rule sets are immutable once built and are read by any
// number of threads without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sandbox/policy/ip_address.h"

namespace tandel::sandbox::policy {

// The error of compiling one rule: "empty pattern", "empty domain pattern",
// "invalid wildcard pattern", "unsupported wildcard pattern", or
// "invalid internationalized domain name: " and the normalised host when a
// host with non-ASCII characters has no ASCII form.
struct PatternError {
  std::string message;
  // "invalid pattern: " + message.
  std::string display() const { return "invalid pattern: " + message; }
};

struct IpNetwork {
  IpAddress address;  // as written: bits beyond the prefix are kept
  std::uint8_t prefix_length = 0;

  bool contains(const IpAddress& candidate) const;
};

enum class PatternKind : std::uint8_t { kExact = 0, kWildcard = 1, kNetwork = 2 };

struct CompiledPattern {
  // Exact and wildcard: the normalised host as written (lower-cased, not in
  // its ASCII form); network: the rule as written after trimming and link
  // resolution.
  std::string text;
  PatternKind kind = PatternKind::kExact;
  std::string host;    // kExact: the ASCII form of the normalised host
  std::string suffix;  // kWildcard: the ASCII form of the host without its leading "*." groups
  IpNetwork network;   // kNetwork
};

struct RuleSet {
  struct ExactEntry {
    std::string host;  // ASCII form
    std::string text;
  };
  struct WildcardEntry {
    std::string suffix;  // ASCII form
    std::string text;
  };
  struct NetworkEntry {
    std::string text;
    IpNetwork network;
  };
  std::vector<ExactEntry> exact;
  std::vector<WildcardEntry> wildcard;
  std::vector<NetworkEntry> networks;
};

// An IP network in the rule's own forms, or nothing when `text` is not one.
std::optional<IpNetwork> parse_ip_network(std::string_view text);

std::variant<CompiledPattern, PatternError> compile_pattern(std::string_view rule);

// Compiles every rule in order; the first failure is returned and nothing is
// kept.
std::variant<RuleSet, PatternError> build_rule_set(const std::vector<std::string>& rules);

// A host as matching sees it: trimmed, trailing dots removed, lower-cased,
// then the inside of "[...]" or the text before a lone ":port"; then, when it
// holds non-ASCII characters, its ASCII form (each label that has one) without
// trailing dots.
std::string normalize_match_host(std::string_view host);

// The text of the first rule that matches: exact entries, then wildcard
// entries, then (for each address in order, each network in order) network
// entries. An IPv4-mapped IPv6 address is also tried as its IPv4 address, and
// the unspecified addresses (0.0.0.0, ::), which reach this machine, as its
// loopback addresses (127.0.0.1, ::1).
std::optional<std::string> find_match(const RuleSet& rules, std::string_view host,
                                      const std::vector<IpAddress>& addresses);

}  // namespace tandel::sandbox::policy
