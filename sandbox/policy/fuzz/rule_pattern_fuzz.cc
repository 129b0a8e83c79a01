// Compiles arbitrary text as a rule and matches a host and an address taken
// from the same input against it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "sandbox/policy/host_text.h"
#include "sandbox/policy/patterns.h"

using tandel::sandbox::policy::build_rule_set;
using tandel::sandbox::policy::compile_pattern;
using tandel::sandbox::policy::CompiledPattern;
using tandel::sandbox::policy::find_match;
using tandel::sandbox::policy::IpAddress;
using tandel::sandbox::policy::RuleSet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string rule(input.substr(0, split));
  const std::string_view host = split == std::string_view::npos ? input : input.substr(split + 1);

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
    // A rule matches its own compiled host (unless white space was left
    // inside it by the trailing dots it lost).
    const auto& pattern = std::get<CompiledPattern>(compiled);
    if (pattern.kind == tandel::sandbox::policy::PatternKind::kExact &&
        pattern.text.find_first_of(":[") == std::string::npos && !pattern.text.empty() &&
        pattern.text.back() != '.' &&
        tandel::base::trim_unicode_white_space(pattern.text) == pattern.text &&
        !find_match(*rules, pattern.text, {})) {
      __builtin_trap();
    }
  }
  return 0;
}
