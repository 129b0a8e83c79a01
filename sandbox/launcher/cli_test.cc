/*
 * Drives parse_command_line through a helper that puts a program path in front, since the parser
 * expects the argument vector to start with it. The tests check the parsed fields, the status and
 * standard error text for each rejected command line, and the help text on standard output. When
 * parse_ok gets a status instead of a Cli, it records a failure and returns an empty Cli, so the
 * expectations after it still run and fail on their own.
 */
#include "sandbox/launcher/cli.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tandel::sandbox::launcher {
namespace {

// Taken by value, so inserting the program path leaves the caller's list untouched.
std::variant<Cli, int> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/tandel/tandelsandbox");
  return parse_command_line(args);
}

Cli parse_ok(std::vector<std::string> args) {
  auto parsed = parse(args);
  EXPECT_TRUE(std::holds_alternative<Cli>(parsed));
  return std::holds_alternative<Cli>(parsed) ? std::get<Cli>(parsed) : Cli{};
}

// After the first command word, words that look like options belong to the command, "--policy"
// among them. Empty and "-" words are kept as they stand.
TEST(CommandLine, CommandStartsAtItsFirstValueOrAfterDoubleDash) {
  Cli cli = parse_ok({"--policy", "p.json", "--", "cmd", "--flag", "--policy", "x"});
  EXPECT_EQ(cli.policy, "p.json");
  EXPECT_EQ(cli.command, (std::vector<std::string>{"cmd", "--flag", "--policy", "x"}));
  cli = parse_ok({"cmd", "--policy", "p.json"});
  EXPECT_FALSE(cli.policy.has_value());
  EXPECT_EQ(cli.command, (std::vector<std::string>{"cmd", "--policy", "p.json"}));
  cli = parse_ok({"--preflight-only", "--policy=p.json", "echo", "", "-"});
  EXPECT_TRUE(cli.preflight_only);
  EXPECT_EQ(cli.policy, "p.json");
  EXPECT_EQ(cli.command, (std::vector<std::string>{"echo", "", "-"}));
  cli = parse_ok({});
  EXPECT_TRUE(cli.command.empty());
  // Both ends of the 16-bit port range are accepted: 65535 for the HTTP port and 0 for the SOCKS
  // port.
  cli = parse_ok({"--run-proxy", "--run-socket-forwarder", "--policy-json", "{\"a\":1}",
                  "--forwarder-http-port", "65535", "--forwarder-socks-port", "0",
                  "--run-linux-inner", "--linux-network-mode", "x", "--forwarder-socket", "s"});
  EXPECT_TRUE(cli.run_proxy && cli.run_socket_forwarder && cli.run_linux_inner);
  EXPECT_EQ(cli.policy_json, "{\"a\":1}");
  EXPECT_EQ(cli.forwarder_http_port, 65535);
  EXPECT_EQ(cli.forwarder_socks_port, 0);
}

// Everything after the first "=" is the value, even when it is empty or holds more "=" signs. A
// value given as the next word may itself start with "-".
TEST(CommandLine, AnEqualsSignGivesTheValueEvenWhenEmpty) {
  Cli cli = parse_ok({"--policy=", "--preflight-only", "cmd"});
  EXPECT_EQ(cli.policy, "");
  EXPECT_TRUE(cli.preflight_only);
  EXPECT_EQ(cli.command, (std::vector<std::string>{"cmd"}));
  cli = parse_ok({"--policy-json=", "--run-proxy"});
  EXPECT_EQ(cli.policy_json, "");
  EXPECT_TRUE(cli.run_proxy);
  cli = parse_ok({"--linux-network-mode=a=b", "--forwarder-socket=", "--policy", "-x", "cmd"});
  EXPECT_EQ(cli.linux_network_mode, "a=b");
  EXPECT_EQ(cli.forwarder_socket, "");
  EXPECT_EQ(cli.policy, "-x");
  EXPECT_EQ(cli.command, (std::vector<std::string>{"cmd"}));
  cli = parse_ok({"--policy", "", "cmd"});
  EXPECT_EQ(cli.policy, "");
}

TEST(CommandLine, ErrorsExitWithTwoAndHelpWithZero) {
  // Each case breaks one rule of the header: a port out of range or not plain decimal, an option
  // repeated in either form, a value on a flag, an unknown option, a missing or empty value, or
  // text that fails the UTF-8 check. Every case must give status 2 and a non-empty message.
  const std::vector<std::vector<std::string>> errors = {
      {"--forwarder-http-port", "65536"},
      {"--forwarder-http-port", "0x10"},
      {"--forwarder-http-port", "+80"},
      {"--forwarder-http-port", "-1"},
      {"--policy", "a", "--policy", "b", "cmd"},
      {"--run-proxy", "--run-proxy"},
      {"--run-proxy=true"},
      {"--preflight-only=1", "cmd"},
      {"--unknown", "cmd"},
      {"-x"},
      {"--policy"},
      {"--policy-json", "\xff"},
      {"--policy", "p", "--", "bad\xc3"},
      {"--forwarder-http-port=", "x"},
      {"--forwarder-socks-port="},
      {"--policy=a", "--policy=b"},
      {"--unknown=1"},
  };
  for (const auto& args : errors) {
    testing::internal::CaptureStderr();
    auto parsed = parse(args);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << args[0];
    EXPECT_EQ(std::get<int>(parsed), kUsageExitStatus) << args[0];
    EXPECT_FALSE(err.empty());
    // The "--" that the parser is handed before the command is no word of the user's.
    std::istringstream words(err);
    for (std::string word; words >> word;) EXPECT_NE(word, "--") << err;
  }
  // The help text names only the options a caller uses directly; the internal mode options must
  // not appear in it.
  testing::internal::CaptureStdout();
  auto help = parse({"--help"});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<int>(help));
  EXPECT_EQ(std::get<int>(help), 0);
  EXPECT_NE(out.find("Sandboxing helper for Omnivale shell-exec"), std::string::npos);
  for (const char* shown : {"--policy", "--preflight-only", "COMMAND", "--help"}) {
    EXPECT_NE(out.find(shown), std::string::npos) << shown;
  }
  for (const char* hidden : {"--run-proxy", "--policy-json", "--forwarder", "--linux", "--run-"}) {
    EXPECT_EQ(out.find(hidden), std::string::npos) << hidden;
  }
}

}  // namespace
}  // namespace tandel::sandbox::launcher
