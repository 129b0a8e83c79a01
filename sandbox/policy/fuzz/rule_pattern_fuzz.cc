// Compiles arbitrary text as a rule and matches a host and an address taken
// from the same input against it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "sandbox/policy/host_text.h"
#include "sandbox/policy/idna.h"
#include "sandbox/policy/patterns.h"

using tandel::sandbox::policy::build_rule_set;
using tandel::sandbox::policy::compile_pattern;
using tandel::sandbox::policy::CompiledPattern;
using tandel::sandbox::policy::find_match;
using tandel::sandbox::policy::IpAddress;
using tandel::sandbox::policy::is_ascii;
using tandel::sandbox::policy::PatternKind;
using tandel::sandbox::policy::RuleSet;

namespace {

// A normalised host that reads back as itself: no port, brackets or IP
// literal to take apart again, no white space or trailing dot left at its
// ends by the dots it lost.
bool reads_back(std::string_view text) {
  return !text.empty() && text.find_first_of(":[") == std::string_view::npos &&
         text.back() != '.' && tandel::base::trim_unicode_white_space(text) == text &&
         !tandel::sandbox::policy::parse_ip_network(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string rule(input.substr(0, split));
  const std::string_view host = split == std::string_view::npos ? input : input.substr(split + 1);

  // A host's ASCII form is ASCII; an ASCII host is its own.
  if (auto ascii = tandel::sandbox::policy::idna_ascii_host(host)) {
    if (!is_ascii(*ascii) || (is_ascii(host) && *ascii != host)) __builtin_trap();
  }

  auto compiled = compile_pattern(rule);
  auto set = build_rule_set({rule});
  if (std::holds_alternative<CompiledPattern>(compiled) != std::holds_alternative<RuleSet>(set)) {
    __builtin_trap();
  }
  if (auto* rules = std::get_if<RuleSet>(&set)) {
    std::vector<IpAddress> addresses;
    if (auto address = tandel::sandbox::policy::parse_ip_address(host)) {
      addresses.push_back(*address);
      // Text forms read back as the same address.
      if (tandel::sandbox::policy::parse_ip_address(address->to_string()) != address)
        __builtin_trap();
    }
    (void)find_match(*rules, host, addresses);
    const auto& pattern = std::get<CompiledPattern>(compiled);
    if (pattern.kind == PatternKind::kNetwork) return 0;
    // Rules are compared in ASCII; an ASCII rule exactly as it was normalised.
    const std::string& name = pattern.kind == PatternKind::kExact ? pattern.host : pattern.suffix;
    if (!is_ascii(name)) __builtin_trap();
    if (is_ascii(pattern.text) && pattern.kind == PatternKind::kExact && name != pattern.text) {
      __builtin_trap();
    }
    if (!reads_back(pattern.text)) return 0;
    // A rule matches its own text and its ASCII form.
    if (pattern.kind == PatternKind::kExact &&
        (!find_match(*rules, pattern.text, {}) ||
         (reads_back(name) && !find_match(*rules, name, {}))))
      __builtin_trap();
    // Its text compiles to the same rule: the policy reader hands the server
    // compiled texts.
    auto again = compile_pattern(pattern.text);
    const auto* same = std::get_if<CompiledPattern>(&again);
    if (same == nullptr || same->kind != pattern.kind || same->text != pattern.text ||
        same->host != pattern.host || same->suffix != pattern.suffix) {
      __builtin_trap();
    }
  }
  return 0;
}
