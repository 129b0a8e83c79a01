/*
 * Tests the strict policy-file reader and its helpers through their public functions only.
 * Accepted documents cover the object and array forms, default strictness, later-wins repeated
 * path keys and each sandbox variant's fields. Rejected documents check that each error message
 * begins with the expected text and carries a position. Later tests pin the 127-level limit in
 * known fields against unlimited depth in other keys, the compact rendering of the network policy,
 * and the decision-log lookup both on a generic tree and inside the reader.
 */
#include "sandbox/launcher/policy_file.h"

#include <gtest/gtest.h>

namespace tandel::sandbox::launcher {
namespace {

// On failure it records the text and the reader's message but still returns a default PolicyFile,
// so the calling test goes on and its later checks fail on defaults instead of touching an error
// value.
PolicyFile parse_ok(std::string_view text) {
  auto file = parse_policy_file(text);
  EXPECT_TRUE(file.ok()) << text << "\n" << file.error().message();
  return file.ok() ? *file : PolicyFile{};
}

TEST(PolicyFile, AcceptedDocuments) {
  PolicyFile f = parse_ok(R"({"sandbox":{"type":"insecure_none"}})");
  EXPECT_TRUE(std::holds_alternative<InsecureNone>(f.sandbox));
  EXPECT_FALSE(f.network_policy.has_value());
  EXPECT_TRUE(f.network_policy_strict);

  // A null networkPolicy counts as absent, and an unknown key such as "other" is accepted whatever
  // its shape.
  f = parse_ok(R"({"sandbox":{"type":"insecure_none"},"networkPolicy":null,"other":[[{}]]})");
  EXPECT_FALSE(f.network_policy.has_value());

  // The readonly variant accepts blockGitWrites although it holds no such field, and the repeated
  // "a" keeps its later list {"y","z"}.
  f = parse_ok(R"({"sandbox":{"cwd":"C:\\w","type":"workspace_readonly","blockGitWrites":true,
                  "additionalReadonlyPaths":{"a":["x"],"a":["y","z"]}},"networkPolicyStrict":false})");
  const auto& ro = std::get<WorkspaceReadonly>(f.sandbox);
  EXPECT_EQ(ro.cwd, "C:\\w");
  EXPECT_FALSE(ro.network_access);
  EXPECT_EQ(ro.additional_readonly_paths->at("a"), (std::vector<std::string>{"y", "z"}));
  EXPECT_FALSE(f.network_policy_strict);

  // In the array form the elements are, in order, sandbox, networkPolicy and networkPolicyStrict;
  // a one-element array leaves strictness at its default true.
  f = parse_ok(R"([{"type":"insecure_none"}])");
  EXPECT_TRUE(f.network_policy_strict);
  // A positional sandbox has the type tag first, then the variant's fields in declaration order:
  // here cwd "/w", readonly paths null, network_access true, ignore_mapping null. White space
  // after the document is allowed.
  f = parse_ok(R"({"sandbox":["workspace_readonly","/w",null,true,null]} )"
               "\n\r\t ");
  EXPECT_TRUE(std::get<WorkspaceReadonly>(f.sandbox).network_access);
  // The readwrite order is cwd, readwrite paths, readonly paths, network_access,
  // disable_tmp_write, block_git_writes, ignore_mapping; the final {} yields a present but empty
  // map.
  f = parse_ok(R"({"sandbox":["workspace_readwrite","/w",[],null,true,false,true,{}]})");
  const auto& rw = std::get<WorkspaceReadwrite>(f.sandbox);
  EXPECT_TRUE(rw.network_access && rw.block_git_writes && !rw.disable_tmp_write);
  EXPECT_TRUE(rw.ignore_mapping.has_value());
  EXPECT_EQ(working_directory(f.sandbox), "/w");
  EXPECT_FALSE(is_network_restricted(f.sandbox));
  // With only type and cwd, network_access defaults to false, so the workspace restricts the
  // network.
  EXPECT_TRUE(is_network_restricted(
      parse_ok(R"({"sandbox":{"type":"workspace_readwrite","cwd":"x"}})").sandbox));
  EXPECT_EQ(working_directory(InsecureNone{}), ".");
}

TEST(PolicyFile, RejectedDocuments) {
  // Length messages count only the fields after the type tag, so ["workspace_readonly","/w"] is
  // "invalid length 1" of 4. A leading byte-order mark fails as "expected value", and "Sandbox"
  // does not match "sandbox".
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value"},
      {"  \n ", "EOF while parsing a value"},
      {"\xef\xbb\xbf{\"sandbox\":{\"type\":\"insecure_none\"}}", "expected value"},
      {"\"x\"", "invalid type: string \"x\", expected struct PolicyFile"},
      {"{}", "missing field `sandbox`"},
      {R"({"Sandbox":{"type":"insecure_none"}})", "missing field `sandbox`"},
      {R"({"sandbox":{"type":"insecure_none"},"networkPolicyStrict":"false"})",
       "invalid type: string \"false\", expected a boolean"},
      {R"({"sandbox":{"type":"insecure_none"},"networkPolicy":null,"networkPolicy":{}})",
       "duplicate field `networkPolicy`"},
      {R"({"sandbox":{"type":"workspace_readwrite"}})", "missing field `cwd`"},
      {R"({"sandbox":{}})", "missing field `type`"},
      {R"({"sandbox":{"type":"Workspace_readonly","cwd":"x"}})",
       "unknown variant `Workspace_readonly`, expected one of `insecure_none`, "
       "`workspace_readwrite`, `workspace_readonly`"},
      {R"({"sandbox":{"type":5}})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"sandbox":{"type":"insecure_none","type":"insecure_none"}})", "duplicate field `type`"},
      {R"({"sandbox":{"type":"workspace_readonly","cwd":"a","cwd":"b"}})", "duplicate field `cwd`"},
      {R"({"sandbox":{"type":"workspace_readonly","cwd":"a","additionalReadonlyPaths":["x"]}})",
       "invalid type: sequence, expected a map"},
      {R"({"sandbox":{"type":"workspace_readwrite","cwd":"a","additionalReadwritePaths":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"sandbox":"insecure_none"})",
       "invalid type: string \"insecure_none\", expected internally tagged enum SandboxPolicy"},
      {"[]", "invalid length 0, expected struct PolicyFile with 3 elements"},
      {R"([{"type":"insecure_none"},null,true,1])", "trailing characters"},
      {R"({"sandbox":["workspace_readonly","/w"]})",
       "invalid length 1, expected struct variant SandboxPolicy::WorkspaceReadonly with 4 "
       "elements"},
      {R"({"sandbox":["workspace_readwrite","/w"]})",
       "invalid length 2, expected struct variant SandboxPolicy::WorkspaceReadwrite with 7 "
       "elements"},
      {R"({"sandbox":["workspace_readwrite"]})",
       "invalid length 0, expected struct variant SandboxPolicy::WorkspaceReadwrite with 7 "
       "elements"},
      {R"({"sandbox":["insecure_none",1]})", "invalid length 1"},
      {R"({"sandbox":[]})", "missing field `type`"},
      {R"({"sandbox":{"type":"insecure_none"}} x)", "trailing characters"},
      {R"({"sandbox":{"type":"insecure_none"},"networkPolicy":[1e999]})", "number out of range"},
      {R"({"sandbox":{"type":"workspace_readonly","cwd":"/tmp\u0000/etc"}})",
       "invalid value: a path holding a NUL character, expected a path"},
      {R"({"sandbox":["workspace_readwrite","\u0000",[],null,false,false,false,null]})",
       "invalid value: a path holding a NUL character"},
  };
  for (const auto& [text, want] : cases) {
    auto file = parse_policy_file(text);
    ASSERT_FALSE(file.ok()) << text;
    const std::string& message = file.error().message();
    // rfind(want, 0) can only match at position 0, so a result of 0 means the message begins with
    // `want`.
    EXPECT_EQ(message.rfind(want, 0), 0u) << text << "\n" << message;
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  }
}

TEST(PolicyFile, NestingLimit) {
  auto nested = [](int levels) {
    // The document is level 1, "networkPolicy"'s array level 2, and so on.
    std::string inner(levels - 1, '[');
    inner += std::string(levels - 1, ']');
    return R"({"sandbox":{"type":"insecure_none"},"networkPolicy":)" + inner + "}";
  };
  // nested(127) puts 126 brackets inside the document object, which is 127 levels in all and
  // allowed; nested(128) reaches 128 levels and fails.
  EXPECT_TRUE(parse_policy_file(nested(127)).ok());
  auto deep = parse_policy_file(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message().rfind("recursion limit exceeded at line 1", 0), 0u)
      << deep.error().message();

  // Other keys of the document are only checked for well-formedness, at any
  // depth; a generic reading of such a text fails, so it names no decision log.
  const std::string logged =
      R"({"sandbox":{"type":"insecure_none"},"networkPolicy":{"logging":{"decisionLogPath":"d"}},)";
  // 100000 levels checks that the well-formedness pass over other keys has no depth limit; only
  // the generic reading behind decision_log_path gives up, so the path stays empty even though the
  // network policy names "d".
  for (int levels : {200, 100000}) {
    const std::string other = std::string(levels, '[') + "{\"a\":[1]}" + std::string(levels, ']');
    auto file = parse_policy_file(logged + "\"other\":" + other + "}");
    ASSERT_TRUE(file.ok()) << levels << ": " << file.error().message();
    EXPECT_FALSE(file->decision_log_path.has_value());
  }
  // With shallow nesting in "other" the generic reading succeeds, so the same network policy
  // yields "d".
  auto shallow = parse_policy_file(logged + R"("other":[[{"a":[]}]]})");
  ASSERT_TRUE(shallow.ok());
  EXPECT_EQ(shallow->decision_log_path, "d");
}

TEST(PolicyFile, NetworkPolicyRendering) {
  // Wraps the given text as the networkPolicy of a minimal document, then serializes the value the
  // reader kept.
  auto render = [](std::string_view network) {
    const std::string doc = std::string(R"({"sandbox":{"type":"insecure_none"},"networkPolicy":)") +
                            std::string(network) + "}";
    auto file = parse_policy_file(doc);
    EXPECT_TRUE(file.ok()) << doc;
    return file.ok() ? serialize_network_policy(*file->network_policy) : std::string();
  };
  EXPECT_EQ(render(R"({ "deny": [], "allow": ["x"], "version": 1 })"),
            R"({"allow":["x"],"deny":[],"version":1})");
  // The repeated "b" keeps its later value 3, and keys come out sorted.
  EXPECT_EQ(render(R"({"b":1,"a":2,"b":3})"), R"({"a":2,"b":3})");
  EXPECT_EQ(render("5"), "5");
  EXPECT_EQ(render(R"("text")"), R"("text")");
  EXPECT_EQ(
      render(R"(["\u00e9/\u0001\t\"\\", -7, 1.50, 1e21, 2E-7, -0, 18446744073709551616, true])"),
      "[\"\xc3\xa9/\\u0001\\t\\\"\\\\\",-7,1.5,1e21,2e-7,-0.0,1.8446744073709552e19,true]");
  // Doubles in the shortest digits that read back: plain up to 16 digits
  // before the point and down to 1e-5, else with an exponent.
  EXPECT_EQ(render("[1e15, 1e16, 123e-2, 0.00001, 0.000001, 1.25e-7, 5e-324, -1.5e300]"),
            "[1000000000000000.0,1e16,1.23,0.00001,1e-6,1.25e-7,5e-324,-1.5e300]");
  // Keys sort by bytes: "A" is 0x41, "z" is 0x7a, and é begins with 0xC3.
  EXPECT_EQ(render(R"({"\u00e9":1,"z":2,"A":3})"), "{\"A\":3,\"z\":2,\"\xc3\xa9\":1}");
}

TEST(PolicyFile, DecisionLogPathLookup) {
  auto path = [](std::string_view text) {
    // The helper reads the text generically, so documents without a sandbox work here.
    auto doc = json::parse(text);
    EXPECT_TRUE(doc.ok());
    return find_decision_log_path(*doc);
  };
  EXPECT_EQ(path(R"({"networkPolicy":{"logging":{"decisionLogPath":"/tmp/d.jsonl"}}})"),
            "/tmp/d.jsonl");
  EXPECT_EQ(path(R"({"networkPolicy":{"logging":{"decisionLogPath":""}}})"), "");
  EXPECT_EQ(path(R"({"networkPolicy":{"logging":{"decisionLogPath":"a","decisionLogPath":"b"}}})"),
            "b");
  // A non-string value at the end of the path, or a networkPolicy that is not an object, gives
  // nothing.
  EXPECT_EQ(path(R"({"networkPolicy":{"logging":{"decisionLogPath":5}}})"), std::nullopt);
  EXPECT_EQ(path(R"({"networkPolicy":5})"), std::nullopt);
  // An array document is not an object, so its second element is never searched even though the
  // reader takes it as the network policy.
  EXPECT_EQ(path(R"([{"type":"insecure_none"},{"logging":{"decisionLogPath":"x"}}])"),
            std::nullopt);
  EXPECT_EQ(find_decision_log_path(json::Value{}), std::nullopt);
  // The reader finds it in its own reading of the file, before it takes the
  // network policy out.
  const std::string sandbox = R"("sandbox":{"type":"insecure_none"})";
  // The reader fills decision_log_path from its own tree, and it agrees with the generic lookup,
  // including for the array form below.
  EXPECT_EQ(parse_ok("{" + sandbox + R"(,"networkPolicy":{"logging":{"decisionLogPath":"d"}}})")
                .decision_log_path,
            "d");
  EXPECT_EQ(parse_ok("{" + sandbox + "}").decision_log_path, std::nullopt);
  EXPECT_EQ(parse_ok(R"([{"type":"insecure_none"},{"logging":{"decisionLogPath":"x"}}])")
                .decision_log_path,
            std::nullopt);
}

}  // namespace
}  // namespace tandel::sandbox::launcher
