#include "sandbox/policy/patterns.h"

#include <gtest/gtest.h>

namespace tandel::sandbox::policy {
namespace {

std::string describe(std::string_view rule) {
  auto compiled = compile_pattern(rule);
  if (auto* error = std::get_if<PatternError>(&compiled)) return "error: " + error->message;
  const auto& pattern = std::get<CompiledPattern>(compiled);
  switch (pattern.kind) {
    case PatternKind::kExact:
      return "exact " + pattern.text;
    case PatternKind::kWildcard:
      return "wildcard " + pattern.text + " suffix " + pattern.suffix;
    case PatternKind::kNetwork:
      return "network " + pattern.network.address.to_string() + "/" +
             std::to_string(pattern.network.prefix_length) + " text " + pattern.text;
  }
  return "";
}

TEST(CompilePattern, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Example.COM.  ", "exact example.com"},
      {"[Example.com](target)", "exact example.com"},
      {"[x]", "exact x"},
      {"wss://API.example.com:8443/api/items", "exact api.example.com"},
      {"wss://10.0.0.1/x", "exact 10.0.0.1"},
      {"10.0.0.1:8080", "exact 10.0.0.1"},
      {"[2001:db8::1]:443", "exact 2001:db8::1"},
      {"host:abc", "exact host:abc"},
      {"\xE2\x80\x83\xC3\x89XAMPLE.org\xC2\xA0", "exact \xC3\xA9xample.org"},
      {"10.0.0.0/8", "network 10.0.0.0/8 text 10.0.0.0/8"},
      {"10.0.0.1", "network 10.0.0.1/32 text 10.0.0.1"},
      {"10.1.2.3/255.255.0.0", "network 10.1.2.3/16 text 10.1.2.3/255.255.0.0"},
      {"10.0.0.0/+08", "network 10.0.0.0/8 text 10.0.0.0/+08"},
      {"10.0.0.0/255.0.255.0", "exact 10.0.0.0"},
      {"10.0.0.0/33", "exact 10.0.0.0"},
      {"010.0.0.1", "exact 010.0.0.1"},
      {"2001:db8::/32", "network 2001:db8::/32 text 2001:db8::/32"},
      {"::ffff:1.2.3.4/120", "network ::ffff:1.2.3.4/120 text ::ffff:1.2.3.4/120"},
      {"*.example.com", "wildcard *.example.com suffix example.com"},
      {"*.*.Example.com", "wildcard *.*.example.com suffix example.com"},
      {"*.exa?mple.com", "wildcard *.exa?mple.com suffix exa?mple.com"},
      {"*.", "error: invalid wildcard pattern"},
      {"*.a*b.com", "error: invalid wildcard pattern"},
      {"*", "error: unsupported wildcard pattern"},
      {"a*.com", "error: unsupported wildcard pattern"},
      {"a?.com", "error: unsupported wildcard pattern"},
      {"", "error: empty pattern"},
      {"   ", "error: empty pattern"},
      {"[](target)", "error: empty pattern"},
      {"wss://", "error: empty domain pattern"},
      {":80", "error: empty domain pattern"},
  };
  for (const auto& [rule, expected] : cases) EXPECT_EQ(describe(rule), expected) << rule;
}

RuleSet rules(const std::vector<std::string>& texts) {
  return std::get<RuleSet>(build_rule_set(texts));
}

IpAddress ip(const char* text) { return *parse_ip_address(text); }

TEST(FindMatch, HostForms) {
  const RuleSet set = rules({"example.com", "[::1]:443"});
  EXPECT_EQ(find_match(set, "EXAMPLE.com.", {}), "example.com");
  EXPECT_EQ(find_match(set, "example.com:443", {}), "example.com");
  EXPECT_EQ(find_match(set, "[::1]", {}), "::1");
  EXPECT_EQ(find_match(set, "badexample.com", {}), std::nullopt);
}

TEST(FindMatch, OrderIsExactThenWildcardThenNetwork) {
  EXPECT_EQ(find_match(rules({"*.example.com", "a.example.com"}), "a.example.com", {}),
            "a.example.com");
  const RuleSet set = rules({"10.0.0.0/8", "*.example.com"});
  EXPECT_EQ(find_match(set, "x.example.com", {ip("10.0.0.1")}), "*.example.com");
  EXPECT_EQ(find_match(set, "example.com", {}), "*.example.com");
  EXPECT_EQ(find_match(set, "a.b.example.com", {}), "*.example.com");
  EXPECT_EQ(find_match(set, "badexample.com", {}), std::nullopt);
  // The first address is tried against every network before the second.
  EXPECT_EQ(find_match(rules({"10.0.0.0/24", "10.0.0.0/8"}), "h", {ip("10.1.0.1"), ip("10.0.0.5")}),
            "10.0.0.0/8");
  // The host text never meets network rules.
  EXPECT_EQ(find_match(rules({"10.0.0.1"}), "10.0.0.1", {}), std::nullopt);
  EXPECT_EQ(find_match(rules({"0.0.0.0/0"}), "h", {ip("::1")}), std::nullopt);
  EXPECT_EQ(find_match(rules({"2001:db8::/32"}), "h", {ip("2001:db8:ffff::1")}), "2001:db8::/32");
}

TEST(FindMatch, MappedAndUnspecifiedAddressesMeetTheRulesTheyReach) {
  EXPECT_EQ(find_match(rules({"10.0.0.0/8"}), "h", {ip("::ffff:10.0.0.5")}), "10.0.0.0/8");
  EXPECT_EQ(find_match(rules({"127.0.0.0/8"}), "h", {ip("0.0.0.0")}), "127.0.0.0/8");
  EXPECT_EQ(find_match(rules({"127.0.0.1"}), "h", {ip("::ffff:0.0.0.0")}), "127.0.0.1");
  EXPECT_EQ(find_match(rules({"::1"}), "h", {ip("::")}), "::1");
  EXPECT_EQ(find_match(rules({"127.0.0.0/8"}), "h", {ip("::")}), std::nullopt);
}

TEST(BuildRuleSet, StopsAtTheFirstBadRule) {
  auto set = build_rule_set({"a.com", "*", "b.com"});
  ASSERT_TRUE(std::holds_alternative<PatternError>(set));
  EXPECT_EQ(std::get<PatternError>(set).display(), "invalid pattern: unsupported wildcard pattern");
}

TEST(IpAddressText, Rfc5952) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"2001:DB8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::1.2.3.4", "::102:304"},
      {"1::", "1::"},
      {"10.0.0.1", "10.0.0.1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ip(in).to_string(), out) << in;
  for (const char* bad : {"1.2.3", "1.2.3.256", "01.2.3.4", "1:2:3:4:5:6:7", "1::2::3", ":1::",
                          "1:2:3:4:5:6:7:8:9", "12345::", "[::1]", "fe80::1%eth0", "::1:"}) {
    EXPECT_FALSE(parse_ip_address(bad)) << bad;
  }
}

}  // namespace
}  // namespace tandel::sandbox::policy
