/*
 * Compiles policy rule texts into patterns and matches hosts and resolved addresses against them.
 * compile_pattern trims a rule, unwraps a "[text](...)" link, tries the result as an IP network,
 * and otherwise turns it into a lower-cased exact or wildcard host in ASCII form. build_rule_set
 * sorts the results into exact, wildcard and network lists that keep each rule's display text.
 * find_match puts the queried host through the same steps in normalize_match_host, checks exact,
 * wildcard and network rules in that order, and returns the text of the first match.
 */
#include "sandbox/policy/patterns.h"

#include "base/utf8.h"
#include "sandbox/policy/host_text.h"
#include "sandbox/policy/idna.h"

namespace tandel::sandbox::policy {
namespace {

// An unsigned 8-bit decimal number: an optional "+", digits (leading zeros
// allowed), at most 255.
std::optional<std::uint8_t> parse_prefix_number(std::string_view text) {
  // "+024" gives 24. The check inside the loop stops at the first value above 255, so a long run
  // of digits cannot overflow.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// The prefix length of a netmask whose set bits run from the top; nothing
// for a mask with a gap.
std::optional<std::uint8_t> netmask_prefix(const IpAddress& mask) {
  const std::uint32_t bits = static_cast<std::uint32_t>(mask.bytes[0]) << 24 |
                             static_cast<std::uint32_t>(mask.bytes[1]) << 16 |
                             static_cast<std::uint32_t>(mask.bytes[2]) << 8 | mask.bytes[3];
  std::uint8_t ones = 0;
  while (ones < 32 && (bits & (0x80000000u >> ones))) ++ones;
  if (ones < 32 && (bits << ones) != 0) return std::nullopt;
  return ones;
}

// What follows the first "[" when a "]" comes later and a "(" right after it.
std::string_view resolve_link(std::string_view rule, std::string& storage) {
  const std::size_t open = rule.find('[');
  const std::size_t close = rule.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close ||
      close + 1 >= rule.size() || rule[close + 1] != '(') {
    return rule;
  }
  storage.assign(rule.substr(0, open));
  storage.append(rule.substr(open + 1, close - open - 1));
  return storage;
}

std::string_view host_part(std::string_view text) {
  if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    text = text.substr(scheme + 3);
  }
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    text = text.substr(0, slash);
  }
  return strip_brackets_or_port(text);
}

bool prefix_bits_equal(const IpAddress& a, const IpAddress& b, unsigned prefix) {
  const unsigned whole = prefix / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  const unsigned rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// Why a host (`wildcard`: a wildcard rule's suffix) cannot be a rule's.
std::optional<PatternError> shape_error(std::string_view name, bool wildcard) {
  // A wildcard suffix is refused only when it is empty or holds '*'; an exact host is refused when
  // it is empty or holds '*' or '?'.
  if (wildcard) {
    if (name.empty() || name.find('*') != std::string_view::npos) {
      return PatternError{"invalid wildcard pattern"};
    }
    return std::nullopt;
  }
  if (name.empty()) return PatternError{"empty domain pattern"};
  if (name.find_first_of("*?") != std::string_view::npos) {
    return PatternError{"unsupported wildcard pattern"};
  }
  return std::nullopt;
}

// The forms under which `address` is compared with network rules.
std::vector<IpAddress> match_forms(const IpAddress& address) {
  std::vector<IpAddress> forms{address};
  IpAddress v4_form = address;
  if (auto mapped = address.mapped_v4()) {
    forms.push_back(*mapped);
    v4_form = *mapped;
  }
  if (v4_form.is_v4() && v4_form.is_unspecified()) forms.push_back(IpAddress::v4(127, 0, 0, 1));
  if (!address.is_v4() && address.is_unspecified()) {
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    forms.push_back(IpAddress::v6(loopback));
  }
  return forms;
}

}  // namespace

bool IpNetwork::contains(const IpAddress& candidate) const {
  // An IPv4 network never contains an IPv6 address directly, whatever its bytes.
  return candidate.family == address.family && prefix_bits_equal(candidate, address, prefix_length);
}

std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  // The first '/' splits the text and a second one is refused. Without a slash the prefix is the
  // full 32 or 128 bits.
  const std::size_t slash = text.find('/');
  const std::string_view address_text = text.substr(0, slash);
  if (slash != std::string_view::npos && text.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view prefix_text =
      slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  if (auto v4 = parse_ipv4(address_text)) {
    std::uint8_t prefix = 32;
    if (slash != std::string_view::npos) {
      if (auto mask = parse_ipv4(prefix_text)) {
        auto bits = netmask_prefix(*mask);
        if (!bits) return std::nullopt;
        prefix = *bits;
      } else {
        auto number = parse_prefix_number(prefix_text);
        if (!number || *number > 32) return std::nullopt;
        prefix = *number;
      }
    }
    return IpNetwork{*v4, prefix};
  }
  if (auto v6 = parse_ipv6(address_text)) {
    std::uint8_t prefix = 128;
    if (slash != std::string_view::npos) {
      auto number = parse_prefix_number(prefix_text);
      if (!number || *number > 128) return std::nullopt;
      prefix = *number;
    }
    return IpNetwork{*v6, prefix};
  }
  return std::nullopt;
}

std::variant<CompiledPattern, PatternError> compile_pattern(std::string_view rule) {
  std::string link_storage;
  // The text is trimmed again after unwrapping, because the link text may carry its own spaces.
  std::string_view text = base::trim_unicode_white_space(
      resolve_link(base::trim_unicode_white_space(rule), link_storage));
  if (text.empty()) return PatternError{"empty pattern"};

  if (auto network = parse_ip_network(text)) {
    CompiledPattern out;
    out.text.assign(text);
    out.kind = PatternKind::kNetwork;
    out.network = *network;
    return out;
  }

  const std::string_view host_text = base::trim_unicode_white_space(host_part(text));
  std::string host = unicode_lower(strip_trailing_dots(host_text));
  if (host.empty()) return PatternError{"empty domain pattern"};

  // Whether the rule is a wildcard is read before the trailing dots go, so
  // that "*." is a wildcard without a suffix rather than a lone "*".
  const bool wildcard = host_text.size() >= 2 && host_text.substr(0, 2) == "*.";
  std::string_view name = host;
  if (wildcard) {
    while (name.size() >= 2 && name.substr(0, 2) == "*.") name.remove_prefix(2);
  }
  if (auto error = shape_error(name, wildcard)) return std::move(*error);
  // The ASCII form is checked again: a full-width asterisk (U+FF0A) becomes
  // "*" on the way, an ideographic full stop (U+3002) a ".".
  const std::optional<std::string> ascii = idna_ascii_host(name);
  // The error names the lower-cased host, "*." included: "☃.Test." is reported as "☃.test".
  if (!ascii) return PatternError{"invalid internationalized domain name: " + host};
  // The dots are stripped again because a label ending in U+3002 converts to one ending in '.'.
  const std::string_view ascii_name = strip_trailing_dots(*ascii);
  if (auto error = shape_error(ascii_name, wildcard)) return std::move(*error);

  CompiledPattern out;
  out.kind = wildcard ? PatternKind::kWildcard : PatternKind::kExact;
  (wildcard ? out.suffix : out.host).assign(ascii_name);
  out.text = std::move(host);
  return out;
}

std::variant<RuleSet, PatternError> build_rule_set(const std::vector<std::string>& rules) {
  RuleSet set;
  // Rules keep their list order within each kind, and the first failing rule aborts the whole set.
  for (const std::string& rule : rules) {
    auto compiled = compile_pattern(rule);
    if (auto* error = std::get_if<PatternError>(&compiled)) return std::move(*error);
    auto& pattern = std::get<CompiledPattern>(compiled);
    switch (pattern.kind) {
      case PatternKind::kExact:
        set.exact.push_back({std::move(pattern.host), std::move(pattern.text)});
        break;
      case PatternKind::kWildcard:
        set.wildcard.push_back({std::move(pattern.suffix), std::move(pattern.text)});
        break;
      case PatternKind::kNetwork:
        set.networks.push_back({std::move(pattern.text), pattern.network});
        break;
    }
  }
  return set;
}

std::string normalize_match_host(std::string_view host) {
  const std::string lowered =
      unicode_lower(strip_trailing_dots(base::trim_unicode_white_space(host)));
  const std::string_view name = strip_brackets_or_port(lowered);
  if (is_ascii(name)) return std::string(name);
  // Labels that cannot convert are kept, so the other labels can still meet a wildcard, and dots
  // are stripped again because a converted label may end in one.
  return std::string(strip_trailing_dots(idna_ascii_labels(name)));
}

std::optional<std::string> find_match(const RuleSet& rules, std::string_view host,
                                      const std::vector<IpAddress>& addresses) {
  const std::string normalized = normalize_match_host(host);
  // Exact rules come before wildcards, and wildcards before networks; within a kind, list order
  // decides and the first match wins.
  for (const auto& entry : rules.exact) {
    if (entry.host == normalized) return entry.text;
  }
  for (const auto& entry : rules.wildcard) {
    if (normalized == entry.suffix) return entry.text;
    if (normalized.size() > entry.suffix.size() &&
        normalized.compare(normalized.size() - entry.suffix.size(), entry.suffix.size(),
                           entry.suffix) == 0 &&
        normalized[normalized.size() - entry.suffix.size() - 1] == '.') {
      return entry.text;
    }
  }
  // Network rules see only resolved addresses, so a host with no addresses never matches one; with
  // no network rules the forms are not built at all.
  if (rules.networks.empty()) return std::nullopt;
  // Addresses form the outer loop, so the earliest resolved address that any network covers
  // decides which rule is reported.
  for (const IpAddress& address : addresses) {
    const std::vector<IpAddress> forms = match_forms(address);
    for (const auto& entry : rules.networks) {
      for (const IpAddress& form : forms) {
        if (entry.network.contains(form)) return entry.text;
      }
    }
  }
  return std::nullopt;
}

}  // namespace tandel::sandbox::policy
