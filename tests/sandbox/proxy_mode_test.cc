// Proxy mode's start: the readiness line, the "ERR" lines and exit status for
// policies that cannot be served, and the decision log's debug records.
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/sandbox/sandbox_support.h"

namespace sandbox_test {
namespace {

// A readiness line such as "OK 40123 40124" matches. Leading zeros and port 0 are excluded by the
// first digit's range.
TEST(ProxyMode, ReadinessLineNamesTwoLoopbackPorts) {
  ProxyFixture proxy("{}");
  EXPECT_TRUE(std::regex_match(proxy.ready_line(), std::regex("OK [1-9][0-9]* [1-9][0-9]*")));
  EXPECT_NE(proxy.ports().http, proxy.ports().socks);
  // Both listen on 127.0.0.1; the HTTP listener queues connections.
  Client http(proxy.ports().http);
  Client socks(proxy.ports().socks);
  // Nothing else reaches standard output.
  EXPECT_EQ(proxy.process().read_line(std::chrono::milliseconds(300)), std::nullopt);
  // A -1 after the 10 ms wait means the proxy is still running.
  EXPECT_EQ(proxy.process().wait(std::chrono::milliseconds(10)), -1);
}

// In the cases below, the ERR token is the standard-error message after "Failed to start proxy: "
// with every character that is not a letter or digit turned into an underscore. For example,
// "version 2)" becomes "version_2_".
TEST(ProxyMode, StartFailuresWriteOneErrLineAndExitOne) {
  const struct {
    std::vector<std::string> args;
    std::string err_line;
    std::string stderr_text;
  } cases[] = {
      {{"--run-proxy"}, "ERR missing_policy", "Error: --policy-json is required in proxy mode\n"},
      {{"--run-proxy", "--policy-json", R"({"mode": {"x": [1]}, "default": "deny"})"}, "", ""},
      {{"--run-proxy", "--policy-json", R"({"deny": [], "deny": ["a"]})"},
       "ERR proxy_policy_error__policy_parse_error__duplicate_field__deny__at_line_1_column_19_",
       "Error: Failed to start proxy: proxy policy error: policy parse error (duplicate field "
       "`deny` at line 1 column 19)\n"},
      {{"--run-proxy", "--policy-json", R"({"version": 2})"},
       "ERR proxy_policy_error__policy_validation_error__unsupported_policy_version_2_",
       "Error: Failed to start proxy: proxy policy error: policy validation error (unsupported "
       "policy version 2)\n"},
      {{"--run-proxy", "--policy-json", R"({"allow": ["*"], "deny": [" "]})"},
       "ERR proxy_policy_error__policy_validation_error__deny_invalid__invalid_pattern__empty_"
       "pattern_",
       "Error: Failed to start proxy: proxy policy error: policy validation error (deny invalid: "
       "invalid pattern: empty pattern)\n"},
      {{"--run-proxy", "--policy-json", R"({"default": "Deny"})"},
       "ERR proxy_policy_error__policy_parse_error__unknown_variant__Deny___expected__allow__or__"
       "deny__at_line_1_column_18_",
       "Error: Failed to start proxy: proxy policy error: policy parse error (unknown variant "
       "`Deny`, expected `allow` or `deny` at line 1 column 18)\n"},
      {{"--run-proxy", "--policy-json", "not json"},
       "ERR proxy_policy_error__policy_parse_error__expected_ident_at_line_1_column_2_",
       "Error: Failed to start proxy: proxy policy error: policy parse error (expected ident at "
       "line 1 column 2)\n"},
  };
  for (const auto& c : cases) {
    SandboxProcess process(c.args);
    // A mode value of unknown shape is accepted, and only the "OK " prefix of the readiness line
    // is checked.
    if (c.err_line.empty()) {  // a valid policy with unknown keys: serves
      EXPECT_EQ(process.read_line().value_or("").substr(0, 3), "OK ");
      continue;
    }
    // read_rest runs until standard output closes, so this checks that the ERR line is the only
    // output.
    EXPECT_EQ(process.read_rest(), c.err_line + "\n") << c.args.back();
    EXPECT_EQ(process.wait(), 1);
    EXPECT_EQ(process.stderr_text(), c.stderr_text);
  }
}

TEST(ProxyMode, DebugRecordsFrameTheReadinessLine) {
  TempDir dir;
  const std::string log_path = dir.path() + "/decisions.jsonl";
  const std::string policy =
      R"({"allow": ["a.test", "b.test"], "deny": ["c.test"], "logging": {"decisionLogPath": ")" +
      log_path + R"("}})";
  // Under this environment the proxy writes debug records to the decision log, and the session id
  // appears in them.
  ProxyFixture proxy(policy, {{"SBX_DEBUG", ""}, {"TANDEL_SANDBOX_SESSION_ID", "session-7"}});
  // The records may still be on their way to disk, so parsing waits for two complete lines.
  ASSERT_TRUE(eventually([&] {
    const std::string text = read_file(log_path);
    return std::count(text.begin(), text.end(), '\n') >= 2;
  }));
  const std::vector<nlohmann::ordered_json> records = read_json_lines(log_path);
  ASSERT_EQ(records.size(), 2u);
  // ordered_json keeps file order, so this checks the key order of the record as well as its key
  // set.
  EXPECT_EQ(keys_of(records[0]),
            (std::vector<std::string>{"event", "timestamp", "session_id", "pid", "message"}));
  EXPECT_EQ(records[0]["session_id"], "session-7");
  EXPECT_EQ(records[0]["pid"], proxy.process().pid());
  // The counts come from the policy: two allow rules and one deny rule.
  EXPECT_EQ(records[0]["message"],
            "proxy server starting (session_id=session-7, allow_rules=2, deny_rules=1)");
  // The ready record carries the same ports as the readiness line.
  EXPECT_EQ(records[1]["message"],
            "proxy server ready (http_port=" + std::to_string(proxy.ports().http) +
                ", socks_port=" + std::to_string(proxy.ports().socks) + ")");
  // The timestamp is UTC written with an explicit +00:00 offset, and the fractional seconds are
  // optional.
  EXPECT_TRUE(std::regex_match(records[1]["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));
}

TEST(ProxyMode, UnusableLogPathIsReportedAndServingGoesOn) {
  TempDir dir;
  // The parent directory does not exist, so the log cannot be created.
  const std::string log_path = dir.path() + "/missing/decisions.jsonl";
  ProxyFixture proxy(R"({"logging": {"decisionLogPath": ")" + log_path + R"("}})",
                     {{"SBX_DEBUG", "1"}});
  // The report has to be the first thing on standard error. It names the log by file name and a
  // hash only.
  EXPECT_TRUE(eventually([&] {
    return proxy.process().stderr_text().find(
               "sandbox: network decision log unavailable (label=decisions.jsonl, hash=") == 0;
  })) << proxy.process().stderr_text();
  // The full path never reaches standard error.
  EXPECT_EQ(proxy.process().stderr_text().find(log_path), std::string::npos);
}

TEST(ProxyMode, BrokenPipesForStandardErrorAndTheLogEndNothing) {
  TempDir dir;
  const std::string fifo = dir.path() + "/decisions.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader while the proxy opens the log, gone before the first record.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Standard error is a pipe whose reader ends at once. The program starts
  // with SIGPIPE's default action, whatever the test inherited.
  ProxyFixture proxy(R"({"default":"allow","deny":["denied.test"],"logging":{"decisionLogPath":")" +
                         fifo + R"("}})",
                     {},
                     {"/usr/bin/env", "--default-signal=PIPE", "/bin/bash", "-c",
                      "exec \"$@\" 2> >(exit 0)", "bash"});
  // A nonzero port shows the proxy parsed its readiness line and started with the FIFO open.
  ASSERT_NE(proxy.ports().http, 0);
  ::close(reader);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the stderr reader has ended

  for (int i = 0; i < 3; ++i) {
    // Each writes a record, then a "sandbox: CONNECT target connection failed" line.
    Client unreachable(proxy.ports().http);
    unreachable.send("CONNECT 127.0.0.1:" + std::to_string(closed_port()) + " HTTP/1.1\r\n\r\n");
    // rfind with position 0 only tests that the response starts with the 502 status line.
    EXPECT_EQ(unreachable.read_to_end().rfind("HTTP/1.1 502", 0), 0u);
  }
  Client denied(proxy.ports().http);
  denied.send("CONNECT denied.test:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(denied.read_to_end().rfind("HTTP/1.1 403", 0), 0u);
  // Both broken pipes have been written to by now, and the process must still be running.
  EXPECT_EQ(proxy.process().wait(std::chrono::milliseconds(0)), -1);  // still running
}

}  // namespace
}  // namespace sandbox_test
