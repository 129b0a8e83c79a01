/*
 * Checks the policy loader and the destination decision end to end: defaults, both document
 * shapes, exact error texts, and decide_destination on compiled policies. The compile helper
 * chains load_network_policy and compile_network_policy, so each decision case also runs the
 * reader's rewriting of rule texts.
 */
#include "sandbox/policy/network_policy.h"

#include <gtest/gtest.h>

#include "sandbox/policy/decision.h"

namespace tandel::sandbox::policy {
namespace {

// Returning the display text lets each error case compare as one string; "ok" marks a policy that
// loaded.
std::string load_error(std::string_view text) {
  auto loaded = load_network_policy(text);
  if (auto* error = std::get_if<PolicyLoadError>(&loaded)) return error->display();
  return "ok";
}

TEST(LoadNetworkPolicy, DefaultsAndForms) {
  // White space around an empty object is accepted, and every field keeps its default: version 1,
  // deny, empty lists and no logging.
  auto empty = std::get<NetworkPolicy>(load_network_policy(" {} "));
  EXPECT_EQ(empty.version, 1u);
  EXPECT_EQ(empty.default_action, DefaultAction::kDeny);
  EXPECT_TRUE(empty.allow.empty() && empty.deny.empty());
  EXPECT_FALSE(empty.logging);

  // The array form takes fields in order, and the allow rule comes back lower-cased with its
  // trailing dot removed.
  auto array = std::get<NetworkPolicy>(
      load_network_policy(R"([1, "allow", ["Example.COM."], [], {"decisionLogPath": null}])"));
  EXPECT_EQ(array.default_action, DefaultAction::kAllow);
  EXPECT_EQ(array.allow, std::vector<std::string>{"example.com"});
  ASSERT_TRUE(array.logging);
  EXPECT_FALSE(array.logging->decision_log_path);

  // The unknown key "x" is skipped even though its contents are not valid rules, and "default" is
  // given as the object form {"allow": null}.
  auto full = std::get<NetworkPolicy>(load_network_policy(
      R"({"x": {"deny": [1, {"a": null}]}, "default": {"allow": null}, "deny": ["10.0.0.0/8"],
          "logging": {"decisionLogPath": "/tmp/d.jsonl", "logFormat": "jsonl"}})"));
  EXPECT_EQ(full.default_action, DefaultAction::kAllow);
  EXPECT_EQ(full.deny, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(full.decision_log_path(), "/tmp/d.jsonl");
}

TEST(LoadNetworkPolicy, ErrorTexts) {
  // The messages and columns come from the json reader and are pinned exactly. Variant names are
  // case-sensitive ("Deny", "ALLOW"). With both lists bad, the deny list is named because it is
  // validated first. The last case shows the error naming the lower-cased host without its
  // trailing dot.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"deny": [], "deny": []})",
       "policy parse error (duplicate field `deny` at line 1 column 19)"},
      {R"({"default": "Deny"})",
       "policy parse error (unknown variant `Deny`, expected `allow` or `deny` at line 1 column "
       "18)"},
      {R"({"default": "ALLOW"})",
       "policy parse error (unknown variant `ALLOW`, expected `allow` or `deny` at line 1 column "
       "19)"},
      {R"({"default": null})", "policy parse error (expected value at line 1 column 13)"},
      {R"({"logging": null})",
       "policy parse error (invalid type: null, expected struct LoggingConfig at line 1 column "
       "16)"},
      {R"({"logging": {"logFormat": "json"}})",
       "policy parse error (unknown variant `json`, expected `jsonl` at line 1 column 32)"},
      {R"({"version": 2})", "policy validation error (unsupported policy version 2)"},
      {R"({"version": -1})",
       "policy parse error (invalid value: integer `-1`, expected u32 at line 1 column 14)"},
      {R"({"version": 1.0})",
       "policy parse error (invalid type: floating point `1.0`, expected u32 at line 1 column 15)"},
      {R"({"version": "1"})",
       "policy parse error (invalid type: string \"1\", expected u32 at line 1 column 15)"},
      {R"({"allow": null})",
       "policy parse error (invalid type: null, expected a sequence at line 1 column 14)"},
      {R"({} x)", "policy parse error (trailing characters at line 1 column 4)"},
      {"", "policy parse error (EOF while parsing a value at line 1 column 0)"},
      {R"("policy")",
       "policy parse error (invalid type: string \"policy\", expected struct NetworkPolicy at line "
       "1 column 8)"},
      {R"([1, "deny", [], [], {}, 6])",
       "policy parse error (invalid length 6, expected struct NetworkPolicy with 5 elements at "
       "line 1 column 25)"},
      {R"({"allow": ["*"], "deny": [""]})",
       "policy validation error (deny invalid: invalid pattern: empty pattern)"},
      {R"({"allow": ["a?.com"]})",
       "policy validation error (allow invalid: invalid pattern: unsupported wildcard pattern)"},
      {"{\"deny\": [\"ok.test\", \"\u2603.Test.\"]}",
       "policy validation error (deny invalid: invalid pattern: invalid internationalized domain "
       "name: \u2603.test)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(load_error(text), expected) << text;
}

// std::get throws std::bad_variant_access when loading or compiling fails, so a bad policy text
// fails the test instead of yielding some policy.
CompiledPolicy compile(const char* text) {
  return std::get<CompiledPolicy>(
      compile_network_policy(std::get<NetworkPolicy>(load_network_policy(text))));
}

TEST(DecideDestination, Table) {
  // "Example.com" matches both the exact allow rule and the deny wildcard, whose suffix also
  // matches the bare name; the deny list wins and its rule is reported.
  const auto both = compile(R"({"allow": ["example.com"], "deny": ["*.example.com"]})");
  const Decision denied = decide_destination(both, "Example.com", {});
  EXPECT_TRUE(denied.blocked);
  EXPECT_EQ(denied.reason, DecisionReason::kDenyList);
  EXPECT_EQ(denied.matched_rule, "*.example.com");

  // A non-empty allow list blocks a host that is not on it even under default allow, with reason
  // kAllowList and no matched rule.
  const auto allow_list = compile(R"({"default": "allow", "allow": ["a.com"]})");
  const Decision allowed = decide_destination(allow_list, "a.com", {});
  EXPECT_FALSE(allowed.blocked);
  EXPECT_EQ(allowed.reason, DecisionReason::kAllowList);
  EXPECT_EQ(allowed.matched_rule, "a.com");
  const Decision off_list = decide_destination(allow_list, "b.com", {});
  EXPECT_TRUE(off_list.blocked);
  EXPECT_EQ(off_list.reason, DecisionReason::kAllowList);
  EXPECT_FALSE(off_list.matched_rule);

  // An empty policy has no lists, so default deny decides.
  const Decision by_default = decide_destination(compile(R"({})"), "b.com", {});
  EXPECT_TRUE(by_default.blocked);
  EXPECT_EQ(by_default.reason, DecisionReason::kDefaultDeny);
  // The only deny rule is a network, and no addresses are passed, so nothing matches and default
  // allow decides.
  const Decision open = decide_destination(
      compile(R"({"default": "allow", "deny": ["10.0.0.0/8"]})"), "unresolved.example", {});
  EXPECT_FALSE(open.blocked);
  EXPECT_EQ(open.reason, DecisionReason::kDefaultAllow);
}

// Rules written in Unicode decide for the ASCII names clients send, through
// the reader's compiled texts as the server gets them, and name the rule as
// it was written.
TEST(DecideDestination, InternationalNamesInDenyAndAllowLists) {
  // The deny rule is written with a capital letter and a trailing dot, yet the matched rule reads
  // "bücher.test", which is the compiled text the reader stored.
  const auto deny = compile(
      "{\"default\": \"allow\", \"deny\": [\"B\u00fccher.test.\", \"*.m\u00fcller.test\"]}");
  const auto allow = compile("{\"allow\": [\"b\u00fccher.test\", \"*.m\u00fcller.test\"]}");
  const struct {
    const char* host;
    const char* rule;  // the matching rule; none for the other name
  } cases[] = {
      {"xn--bcher-kva.test", "b\u00fccher.test"},
      {"Xn--Bcher-Kva.Test.", "b\u00fccher.test"},
      {"b\u00fccher.test", "b\u00fccher.test"},
      {"www.xn--mller-kva.test", "*.m\u00fcller.test"},
      {"WWW.M\u00dcLLER.TEST", "*.m\u00fcller.test"},
      {"xn--bcher-kva.example", nullptr},
  };
  // Each host is run against both policies: a match blocks under the deny policy and admits under
  // the allow policy. The last host has a different top-level label, so it matches neither.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const Decision denied = decide_destination(deny, c.host, {});
    const Decision allowed = decide_destination(allow, c.host, {});
    EXPECT_EQ(denied.blocked, c.rule != nullptr);
    EXPECT_EQ(allowed.blocked, c.rule == nullptr);
    EXPECT_EQ(denied.reason, c.rule ? DecisionReason::kDenyList : DecisionReason::kDefaultAllow);
    EXPECT_EQ(allowed.reason, DecisionReason::kAllowList);
    const std::optional<std::string> rule =
        c.rule ? std::optional<std::string>(c.rule) : std::nullopt;
    EXPECT_EQ(denied.matched_rule, rule);
    EXPECT_EQ(allowed.matched_rule, rule);
  }
}

TEST(DecideDestination, ReachableAddressesAreThoseTheAllowingRuleCovers) {
  const IpAddress two = IpAddress::v4(127, 0, 0, 2);
  const IpAddress one = IpAddress::v4(127, 0, 0, 1);
  const IpAddress mapped_two = *parse_ip_address("::ffff:127.0.0.2");
  const struct {
    const char* policy;
    std::vector<IpAddress> resolved;
    std::vector<IpAddress> reachable;
  } cases[] = {
      // A network rule admits only what lies inside it, in the lookup's order.
      {R"({"allow": ["127.0.0.2/32"]})", {one, two}, {two}},
      {R"({"allow": ["127.0.0.2/32"]})", {two, one, mapped_two}, {two, mapped_two}},
      {R"({"default": "allow", "allow": ["127.0.0.0/31"]})", {two, one}, {one}},
      // A rule that names the host admits every address it resolved to.
      {R"({"allow": ["host.test"]})", {one, two}, {one, two}},
      {R"({"allow": ["*.test"]})", {two, one}, {two, one}},
      // So does the default action.
      {R"({"default": "allow"})", {one, two}, {one, two}},
      // A refusal admits nothing.
      {R"({"allow": ["127.0.0.2/32"], "deny": ["127.0.0.1"]})", {one, two}, {}},
  };
  // Every case decides for "host.test"; only the policy and the lookup results vary.
  for (const auto& c : cases) {
    const Decision decision = decide_destination(compile(c.policy), "host.test", c.resolved);
    EXPECT_EQ(decision.reachable, c.reachable) << c.policy;
  }
}

}  // namespace
}  // namespace tandel::sandbox::policy
