/*
 * Tests rule compilation, host matching, rule-set building and IP address text, mostly as tables
 * of input and expected output. describe() reduces each compile result to one string, so a table
 * row is checked with one comparison and a failure prints the rule. The rules() and ip() helpers
 * unwrap successful results and are only used on input that must compile or parse. Matching tests
 * pass an empty address list when only the host text is under test, so network rules cannot match
 * there.
 */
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
      return "exact " + pattern.text +
             (pattern.host == pattern.text ? "" : " host " + pattern.host);
    case PatternKind::kWildcard:
      return "wildcard " + pattern.text + " suffix " + pattern.suffix;
    case PatternKind::kNetwork:
      return "network " + pattern.network.address.to_string() + "/" +
             std::to_string(pattern.network.prefix_length) + " text " + pattern.text;
  }
  // Reached only if kind holds a value outside the three enumerators; it keeps every path
  // returning a string.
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
      {"\u2003\u00c9XAMPLE.org\u00a0", "exact \u00e9xample.org host xn--xample-9ua.org"},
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
  // Streaming the rule names the failing row, since the loop runs every case even after a
  // mismatch.
  for (const auto& [rule, expected] : cases) EXPECT_EQ(describe(rule), expected) << rule;
}

// Non-ASCII hosts are compared in the ASCII form clients send; the text stays
// as written (lower-cased), and ASCII rules are left exactly as they were.
TEST(CompilePattern, InternationalNames) {
  // The text keeps the written Unicode, lower-cased, including the decomposed, full-width and
  // ideographic-stop spellings. Only host or suffix carries the shared ASCII form.
  const std::pair<const char*, const char*> cases[] = {
      {" B\u00dccher.TEST. ", "exact b\u00fccher.test host xn--bcher-kva.test"},
      {"https://b\u00fccher.test:8443/x", "exact b\u00fccher.test host xn--bcher-kva.test"},
      {"*.M\u00fcller.test", "wildcard *.m\u00fcller.test suffix xn--mller-kva.test"},
      {"*.*.m\u00fcller.test.", "wildcard *.*.m\u00fcller.test suffix xn--mller-kva.test"},
      {"www.m\u00fcller.test", "exact www.m\u00fcller.test host www.xn--mller-kva.test"},
      // Decomposed ü, a full-width b, an ideographic full stop: the same name.
      {"bu\u0308cher.test", "exact bu\u0308cher.test host xn--bcher-kva.test"},
      {"\uff42\u00fccher.test", "exact \uff42\u00fccher.test host xn--bcher-kva.test"},
      {"b\u00fccher\u3002test\u3002", "exact b\u00fccher\u3002test\u3002 host xn--bcher-kva.test"},
      // Non-transitional: ß is a letter of its own, not "ss".
      {"stra\u00dfe.test", "exact stra\u00dfe.test host xn--strae-oqa.test"},
      // ASCII is compared as written, punycode and underscores included.
      {"XN--BCHER-KVA.test", "exact xn--bcher-kva.test"},
      {"_sip._tcp.example.com", "exact _sip._tcp.example.com"},
      {"xn--zz.test", "exact xn--zz.test"},
      // Names IDNA2008 refuses, and shapes the ASCII form reveals.
      {"\u2603.test", "error: invalid internationalized domain name: \u2603.test"},
      {"-b\u00fccher.test", "error: invalid internationalized domain name: -b\u00fccher.test"},
      {"*.\u2603.test", "error: invalid internationalized domain name: *.\u2603.test"},
      {"a\u200db.test", "error: invalid internationalized domain name: a\u200db.test"},
      {"b\xC3\xBC\xFF.test", "error: invalid internationalized domain name: b\xC3\xBC\xFF.test"},
      {"\uff0a.test", "error: unsupported wildcard pattern"},  // full-width *
      {"*.\uff0a.test", "error: invalid wildcard pattern"},
      {"\u3002", "error: empty domain pattern"},
  };
  for (const auto& [rule, expected] : cases) EXPECT_EQ(describe(rule), expected) << rule;
  // The text recompiles to the same pattern: the policy reader hands the
  // server compiled texts.
  for (const char* rule : {"*.M\u00dcLLER.test", "\u1e9eX.test", "\u0130x.test"}) {
    // Round trip: compiling a compiled text again must give the same text and the same ASCII host
    // or suffix.
    const auto first = std::get<CompiledPattern>(compile_pattern(rule));
    const auto again = std::get<CompiledPattern>(compile_pattern(first.text));
    EXPECT_EQ(again.text, first.text) << rule;
    // Concatenating host and suffix checks both fields at once, whichever one the pattern's kind
    // fills.
    EXPECT_EQ(again.host + again.suffix, first.host + first.suffix) << rule;
  }
}

// std::get throws if any rule fails to compile, so a bad fixture ends the test with an exception
// rather than a wrong comparison.
RuleSet rules(const std::vector<std::string>& texts) {
  return std::get<RuleSet>(build_rule_set(texts));
}

// Dereferences the parse result unchecked; the text must be a valid address.
IpAddress ip(const char* text) { return *parse_ip_address(text); }

// Trailing dots, case, ":port" and brackets are stripped from the queried host. "[::1]:443"
// compiles to an exact rule "::1", not a network. "badexample.com" shows that an exact rule
// matches the whole host only, never a suffix.
TEST(FindMatch, HostForms) {
  const RuleSet set = rules({"example.com", "[::1]:443"});
  EXPECT_EQ(find_match(set, "EXAMPLE.com.", {}), "example.com");
  EXPECT_EQ(find_match(set, "example.com:443", {}), "example.com");
  EXPECT_EQ(find_match(set, "[::1]", {}), "::1");
  EXPECT_EQ(find_match(set, "badexample.com", {}), std::nullopt);
}

// Every spelling of a name meets every spelling of its rule.
TEST(FindMatch, InternationalNamesMeetTheirAsciiForm) {
  // Mixes a Unicode exact rule, a Unicode wildcard, a punycode rule, a rule whose name differs
  // from a folded "ss" spelling, and an ASCII name with an underscore.
  const RuleSet set = rules({"b\u00fccher.test", "*.m\u00fcller.test", "xn--caf-dma.test",
                             "stra\u00dfe.test", "under_score.test"});
  const std::pair<const char*, const char*> cases[] = {
      {"xn--bcher-kva.test", "b\u00fccher.test"},
      {"XN--BCHER-KVA.TEST.", "b\u00fccher.test"},
      {"xn--bcher-kva.test:443", "b\u00fccher.test"},
      {"b\u00fccher.test", "b\u00fccher.test"},
      {"B\u00dcCHER.test.", "b\u00fccher.test"},
      {"b\u00fccher.test:443", "b\u00fccher.test"},
      {"[b\u00fccher.test]", "b\u00fccher.test"},
      {"bu\u0308cher.test", "b\u00fccher.test"},
      {"b\u00fccher.test\u3002", "b\u00fccher.test"},
      {"www.xn--mller-kva.test", "*.m\u00fcller.test"},
      {"xn--mller-kva.test", "*.m\u00fcller.test"},
      {"A.B.M\u00dcLLER.test", "*.m\u00fcller.test"},
      // A label without an ASCII form leaves the rest of the name to meet its rules.
      {"\u2603.m\u00fcller.test", "*.m\u00fcller.test"},
      {"caf\u00e9.test", "xn--caf-dma.test"},
      {"CAF\u00c9.TEST", "xn--caf-dma.test"},
      {"xn--strae-oqa.test", "stra\u00dfe.test"},
      {"under_score.test", "under_score.test"},
      {"UNDER_SCORE.test.", "under_score.test"},
      {"strasse.test", nullptr},
      {"bucher.test", nullptr},
      {"xn--mller-kva.test.evil", nullptr},
      {"m\u00fcllerx.test", nullptr},
      {"xn--bcher-kva.test.:443", nullptr},  // as for ASCII: dots before a port stay
  };
  for (const auto& [host, expected] : cases) {
    EXPECT_EQ(find_match(set, host, {}),
              expected ? std::optional<std::string>(expected) : std::nullopt)
        << host;
  }
  // libidn2 reads up to a NUL; what follows it must not go missing.
  constexpr char kWithNul[] = "b\u00fccher\0x.test";
  // The length taken from sizeof drops only the terminating NUL, so the view still holds the
  // embedded NUL and the text after it; the whole string must fail to match.
  EXPECT_EQ(find_match(set, std::string_view(kWithNul, sizeof kWithNul - 1), {}), std::nullopt);
}

TEST(FindMatch, OrderIsExactThenWildcardThenNetwork) {
  // The exact rule wins although the wildcard is listed first: exact entries are searched before
  // wildcard entries.
  EXPECT_EQ(find_match(rules({"*.example.com", "a.example.com"}), "a.example.com", {}),
            "a.example.com");
  const RuleSet set = rules({"10.0.0.0/8", "*.example.com"});
  // The host meets the wildcard before the address is tried against the network.
  EXPECT_EQ(find_match(set, "x.example.com", {ip("10.0.0.1")}), "*.example.com");
  // A wildcard also matches its bare suffix, not only subdomains.
  EXPECT_EQ(find_match(set, "example.com", {}), "*.example.com");
  EXPECT_EQ(find_match(set, "a.b.example.com", {}), "*.example.com");
  EXPECT_EQ(find_match(set, "badexample.com", {}), std::nullopt);
  // The first address is tried against every network before the second.
  EXPECT_EQ(find_match(rules({"10.0.0.0/24", "10.0.0.0/8"}), "h", {ip("10.1.0.1"), ip("10.0.0.5")}),
            "10.0.0.0/8");
  // The host text never meets network rules.
  EXPECT_EQ(find_match(rules({"10.0.0.1"}), "10.0.0.1", {}), std::nullopt);
  // An IPv4 network, even /0, never contains an IPv6 address that is not IPv4-mapped.
  EXPECT_EQ(find_match(rules({"0.0.0.0/0"}), "h", {ip("::1")}), std::nullopt);
  // The first 32 bits of 2001:db8:ffff::1 are 2001:db8, so it lies inside the /32.
  EXPECT_EQ(find_match(rules({"2001:db8::/32"}), "h", {ip("2001:db8:ffff::1")}), "2001:db8::/32");
}

TEST(FindMatch, MappedAndUnspecifiedAddressesMeetTheRulesTheyReach) {
  EXPECT_EQ(find_match(rules({"10.0.0.0/8"}), "h", {ip("::ffff:10.0.0.5")}), "10.0.0.0/8");
  EXPECT_EQ(find_match(rules({"127.0.0.0/8"}), "h", {ip("0.0.0.0")}), "127.0.0.0/8");
  EXPECT_EQ(find_match(rules({"127.0.0.1"}), "h", {ip("::ffff:0.0.0.0")}), "127.0.0.1");
  EXPECT_EQ(find_match(rules({"::1"}), "h", {ip("::")}), "::1");
  // "::" stands for ::1 only, so an IPv4 loopback network does not catch it.
  EXPECT_EQ(find_match(rules({"127.0.0.0/8"}), "h", {ip("::")}), std::nullopt);
}

TEST(BuildRuleSet, StopsAtTheFirstBadRule) {
  auto set = build_rule_set({"a.com", "*", "b.com"});
  ASSERT_TRUE(std::holds_alternative<PatternError>(set));
  // display() prefixes "invalid pattern: " to the message of the first failing rule, here "*";
  // "b.com" after it is never compiled.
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
  // Rejected: three IPv4 parts, an octet over 255, a leading zero, seven or nine groups, two "::",
  // a single leading or trailing colon, a five-digit group, brackets, and a zone suffix.
  for (const char* bad : {"1.2.3", "1.2.3.256", "01.2.3.4", "1:2:3:4:5:6:7", "1::2::3", ":1::",
                          "1:2:3:4:5:6:7:8:9", "12345::", "[::1]", "fe80::1%eth0", "::1:"}) {
    EXPECT_FALSE(parse_ip_address(bad)) << bad;
  }
}

}  // namespace
}  // namespace tandel::sandbox::policy
