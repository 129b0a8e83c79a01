// End-to-end tests of the Windows build, tandelsandbox.exe, run under wine
// from Linux: the proxy child's readiness line and its listeners serving
// Linux clients, and command mode with cmd.exe as the command.
//
// Under wine exit statuses reach Linux as their low byte only, and wine
// builds PATH and PATHEXT itself from its registry. Command-mode runs
// therefore go through sandbox_win_probe.exe (built beside the program),
// which sets variables, starts the launcher as a Windows caller does and
// reports the full 32-bit exit code. Wine's user profile is the prefix's
// (SHGetKnownFolderPath ignores USERPROFILE), so the shims and the command
// log are the prefix's: the tests read what their own runs appended.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include "tests/sandbox/http_proxy_checks.h"
#include "tests/sandbox/http_support.h"
#include "tests/sandbox/sandbox_support.h"

namespace sandbox_test {
namespace {

namespace fs = std::filesystem;
using tandel::testing::CommandOptions;
using tandel::testing::CommandResult;
using tandel::testing::run_command;

const std::string kWinBuild = TANDEL_WIN_BUILD_DIR;
const std::string kWineRun = TANDEL_WINE_RUN;
const std::string kWinePrefix = TANDEL_WINE_PREFIX;

std::string win_sandbox() { return kWinBuild + "/sandbox/tandelsandbox.exe"; }
std::string win_probe() { return kWinBuild + "/tests/sandbox/sandbox_win_probe.exe"; }
// The platform tests' helper: "exit N" ends it with N.
std::string win_helper() { return kWinBuild + "/platform/process_test_child.exe"; }

// Wine's drive Z: is the Linux root.
std::string windows_path(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return "Z:" + path;
}

// The Linux path of a path on wine's drive C:.
std::string linux_path_of_drive_c(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return (fs::path(kWinePrefix) / "drive_c" / path.substr(3)).string();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

struct WinRun {
  std::optional<std::uint32_t> exit_code;  // the launcher's, as Windows gives it
  std::vector<std::string> out;            // the command's output lines, CR LF undone
  std::string err;
};

class WinSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(win_sandbox()) || !fs::exists(win_probe())) {
      GTEST_SKIP() << "no Windows build of tandelsandbox in " << kWinBuild
                   << " (scripts/build-win)";
    }
  }

  std::string policy_path() const { return dir_.path() + "/policy.json"; }
  void write_policy(const std::string& json) const { std::ofstream(policy_path()) << json; }

  // Runs `program_and_args` through the probe, which first applies
  // `settings` ("NAME=VALUE" or "-NAME") to the Windows environment.
  WinRun probe(const std::vector<std::string>& program_and_args,
               const std::vector<std::string>& settings = {},
               const tandel::testing::EnvChanges& env = {}, const std::string& cwd = {}) const {
    std::vector<std::string> argv = {kWineRun, win_probe()};
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.push_back("--");
    argv.insert(argv.end(), program_and_args.begin(), program_and_args.end());
    CommandOptions options;
    options.env = env;
    options.cwd = cwd;
    options.timeout = std::chrono::seconds(60);
    CommandResult r = run_command(argv, options);
    WinRun out;
    out.err = r.err;
    for (const std::string& line : lines_of(r.out)) {
      if (line.rfind("probe-exit:", 0) == 0) {
        out.exit_code = static_cast<std::uint32_t>(std::stoul(line.substr(11)));
      } else {
        out.out.push_back(line);
      }
    }
    EXPECT_TRUE(out.exit_code.has_value()) << r.out << r.err;
    return out;
  }

  // Runs the launcher with `args` through the probe.
  WinRun run(const std::vector<std::string>& args, const std::vector<std::string>& settings = {},
             const tandel::testing::EnvChanges& env = {}, const std::string& cwd = {}) const {
    std::vector<std::string> program_and_args = {windows_path(win_sandbox())};
    program_and_args.insert(program_and_args.end(), args.begin(), args.end());
    return probe(program_and_args, settings, env, cwd);
  }

  // Runs `command` under the launcher with `policy`.
  WinRun run_command_with(const char* policy, const std::vector<std::string>& command,
                          const std::vector<std::string>& settings = {}) {
    write_policy(policy);
    std::vector<std::string> args = {"--policy", windows_path(policy_path()), "--"};
    args.insert(args.end(), command.begin(), command.end());
    return run(args, settings);
  }

  // The command's environment, from `cmd /c set`.
  std::map<std::string, std::string> env_of_command(const std::string& policy,
                                                    const std::vector<std::string>& settings,
                                                    const tandel::testing::EnvChanges& env = {}) {
    write_policy(policy);
    WinRun r =
        run({"--policy", windows_path(policy_path()), "--", "cmd", "/c", "set"}, settings, env);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    std::map<std::string, std::string> out;
    for (const std::string& line : r.out) {
      const std::size_t eq = line.find('=', 1);
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  // The profile folder that SHGetKnownFolderPath gives the launcher, as a
  // Linux path (wine's profile is C:\users\<user>; cmd reports it).
  std::string profile() {
    if (profile_.empty()) {
      write_policy(R"({"sandbox":{"type":"insecure_none"}})");
      WinRun r = run(
          {"--policy", windows_path(policy_path()), "--", "cmd", "/c", "echo", "%USERPROFILE%"});
      profile_ = r.out.empty() ? std::string() : linux_path_of_drive_c(r.out[0]);
    }
    return profile_;
  }
  std::string command_log() { return profile() + "/.tandel-sandbox/sandbox_commands.vorn.log"; }

  TempDir dir_;
  std::string profile_;
};

constexpr const char* kInsecure = R"({"sandbox":{"type":"insecure_none"}})";
constexpr const char* kNoNetwork =
    R"({"sandbox":{"type":"workspace_readwrite","cwd":".","networkAccess":false}})";
constexpr const char* kFiltered =
    R"({"sandbox":{"type":"insecure_none"},"networkPolicy":{"default":"allow"}})";

TEST_F(WinSandboxTest, ProxyModeServesLinuxClientsAndLogsEachDecision) {
  const std::string decisions = dir_.path() + "/decisions.jsonl";
  const nlohmann::json policy = {
      {"default", "deny"},
      {"allow", {"127.0.0.1"}},
      {"logging", {{"decisionLogPath", windows_path(decisions)}}},
  };
  ProxyFixture proxy(policy.dump(), {}, {kWineRun}, win_sandbox());
  // Standard output is in binary mode: no carriage return before the line feed.
  EXPECT_TRUE(std::regex_match(proxy.ready_line(), std::regex("OK [1-9][0-9]* [1-9][0-9]*")))
      << proxy.ready_line();
  const std::string http = "http://127.0.0.1:" + std::to_string(proxy.ports().http);
  const std::string socks = "socks5://127.0.0.1:" + std::to_string(proxy.ports().socks);

  HttpTarget target("served through tandelsandbox.exe");
  const std::string port = std::to_string(target.port());
  struct Case {
    const char* name;
    std::string proxy_options;
    std::string host;  // 127.0.0.2 is loopback too, and not on the allow list
    const char* protocol;
    // curl's "%{http_code} %{http_connect}" after the body
    const char* codes;
  };
  const Case cases[] = {
      {"plain allowed", "--proxy " + http, "127.0.0.1", "http", "200 000"},
      {"plain denied", "--proxy " + http, "127.0.0.2", "http", "403 000"},
      {"CONNECT allowed", "--proxytunnel --proxy " + http, "127.0.0.1", "connect", "200 200"},
      {"CONNECT denied", "--proxytunnel --proxy " + http, "127.0.0.2", "connect", "000 403"},
      {"SOCKS5 allowed", "--proxy " + socks, "127.0.0.1", "socks5", "200 000"},
      {"SOCKS5 denied", "--proxy " + socks, "127.0.0.2", "socks5", "000 000"},
  };
  std::size_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool allowed = std::string(c.host) == "127.0.0.1";
    const std::string out =
        run_shell("curl -s --max-time 10 --noproxy '' " + c.proxy_options + " -w ' %{http_code} " +
                  "%{http_connect}' http://" + c.host + ":" + port + "/");
    EXPECT_EQ(out.substr(out.size() < 8 ? 0 : out.size() - 8), std::string(" ") + c.codes) << out;
    EXPECT_EQ(out.find("served through") != std::string::npos, allowed) << out;
    // The log is written from a thread of its own: the record follows the answer.
    std::vector<nlohmann::ordered_json> log;
    EXPECT_TRUE(eventually([&] {
      log = read_json_lines(decisions);
      return log.size() > records;
    }));
    ASSERT_EQ(log.size(), ++records) << proxy.process().stderr_text();
    EXPECT_EQ(log.back()["host"], c.host);
    EXPECT_EQ(log.back()["protocol"], c.protocol);
    EXPECT_EQ(log.back()["decision"], allowed ? "allow" : "deny");
    // Allowed by its rule, or refused for want of one.
    EXPECT_EQ(log.back()["reason"], "allow_list");
  }

  // SOCKS5 byte for byte: a refusal by policy echoes the requested address.
  Client client(proxy.ports().socks);
  client.send(std::vector<std::uint8_t>{5, 1, 0});
  EXPECT_EQ(client.read_exact(2), (std::vector<std::uint8_t>{5, 0}));
  const auto hi = static_cast<std::uint8_t>(target.port() >> 8);
  const auto lo = static_cast<std::uint8_t>(target.port() & 0xFF);
  client.send(std::vector<std::uint8_t>{5, 1, 0, 1, 127, 0, 0, 2, hi, lo});
  EXPECT_EQ(client.read_exact(10), (std::vector<std::uint8_t>{5, 2, 0, 1, 127, 0, 0, 2, hi, lo}));
  EXPECT_TRUE(client.peer_closed());
}

TEST_F(WinSandboxTest, ProxyModeStalledTransfersCostNothingAndEarlyAnswersReachTheClient) {
  ProxyFixture proxy(R"({"default":"allow"})", {}, {kWineRun}, win_sandbox());
  ASSERT_NE(proxy.ports().http, 0);
  sandbox_http_test::HttpOrigin origin;
  sandbox_http_test::check_stalled_transfers(proxy.ports().http, proxy.process().pid(),
                                             origin.port());
  sandbox_http_test::check_early_answers(proxy.ports().http, origin.port(), dir_.path(), false);
  sandbox_http_test::check_fast_uploaders_let_go(proxy.ports().http, proxy.process().pid(),
                                                 origin.port());
}

// Rules in Unicode meet the ASCII names clients send, and a name sent in
// Unicode is looked up in its ASCII form, as on Linux: wine's resolver is not
// asked to convert it (Windows converts names its own way).
TEST_F(WinSandboxTest, ProxyModeMatchesInternationalNamesInTheirAsciiForm) {
  ProxyFixture proxy(R"({"default": "allow", "deny": ["b\u00fccher.test", "*.m\u00fcller.test"]})",
                     {}, {kWineRun}, win_sandbox());
  for (const char* host : {"XN--BCHER-KVA.TEST.", "www.xn--mller-kva.test"}) {
    Client client(proxy.ports().http);
    client.send("CONNECT " + std::string(host) + ":443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_to_end().rfind("HTTP/1.1 403", 0), 0u) << host;
  }
  // The SOCKS5 reply code to a CONNECT for `name`; `client` goes on from there.
  const auto socks_connect = [](Client& client, const std::string& name, std::uint16_t port) {
    client.send(std::vector<std::uint8_t>{5, 1, 0});
    client.read_exact(2);
    client.send(socks5_domain_request(name, port));
    const std::vector<std::uint8_t> reply = client.read_exact(2);
    return reply.size() == 2 ? reply[1] : -1;
  };
  Client refused(proxy.ports().socks);
  EXPECT_EQ(socks_connect(refused, "WWW.M\u00dcLLER.TEST", 443), 2);
  // Full-width "LOCALHOST" is "localhost".
  EchoServer echo;
  Client relayed(proxy.ports().socks);
  ASSERT_EQ(
      socks_connect(relayed, "\uff2c\uff2f\uff23\uff21\uff2c\uff28\uff2f\uff33\uff34", echo.port()),
      0);
  relayed.read_exact(8);  // the rest of the reply: an IPv4 address and a port
  relayed.send(std::string("ping"));
  EXPECT_EQ(relayed.read_exact(4), (std::vector<std::uint8_t>{'p', 'i', 'n', 'g'}));
}

TEST_F(WinSandboxTest, ProxyModeWithoutPolicyOrWithABadOne) {
  SandboxProcess missing({"--run-proxy"}, {}, {kWineRun}, win_sandbox());
  EXPECT_EQ(missing.read_line(std::chrono::seconds(30)), "ERR missing_policy");
  EXPECT_EQ(missing.wait(std::chrono::seconds(30)), 1);
  SandboxProcess bad({"--run-proxy", "--policy-json", "{"}, {}, {kWineRun}, win_sandbox());
  const std::optional<std::string> line = bad.read_line(std::chrono::seconds(30));
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(std::regex_match(*line, std::regex("ERR proxy_policy_error[A-Za-z0-9*._-]+")))
      << *line;
  EXPECT_EQ(bad.wait(std::chrono::seconds(30)), 1);
}

TEST_F(WinSandboxTest, EachNetworkModeShapesTheCommandEnvironment) {
  // Wine replaces PATHEXT from its registry: the probe sets the launcher's.
  const std::vector<std::string> settings = {"PATHEXT=.com;.exe;.bat;.cmd;.BAT"};
  const tandel::testing::EnvChanges env = {
      {"PAGER", "less"}, {"TANDEL_NULL", " /DEV/NULL "}, {"TANDEL_NOT_NULL", "/dev/null2"}};
  const std::string shims = "C:\\users\\";
  struct Case {
    const char* name;
    const char* policy;
    std::map<std::string, std::optional<std::string>> want;  // nullopt: absent
    bool shims_first;
  };
  const Case cases[] = {
      {"direct",
       kInsecure,
       {{"PAGER", "less"},
        {"GIT_PAGER", "more.com"},
        {"LESS", ""},
        {"TANDEL_NULL", "NUL"},
        {"TANDEL_NOT_NULL", "/dev/null2"},
        {"PATHEXT", ".com;.exe;.bat;.cmd;.BAT"},
        {"HTTP_PROXY", std::nullopt},
        {"SBX_NONET_ACTIVE", std::nullopt},
        {"GIT_SSH_COMMAND", std::nullopt}},
       false},
      {"deny",
       kNoNetwork,
       {{"SBX_NONET_ACTIVE", "1"},
        {"HTTP_PROXY", "http://127.0.0.1:9"},
        {"HTTPS_PROXY", "http://127.0.0.1:9"},
        {"ALL_PROXY", "http://127.0.0.1:9"},
        {"GIT_HTTP_PROXY", "http://127.0.0.1:9"},
        {"NO_PROXY", "localhost,127.0.0.1,::1"},
        {"PIP_NO_INDEX", "1"},
        {"NPM_CONFIG_OFFLINE", "true"},
        {"CARGO_NET_OFFLINE", "true"},
        {"GIT_SSH_COMMAND", "cmd /c exit 1"},
        {"GIT_ALLOW_PROTOCOLS", ""},
        {"PAGER", "less"},
        {"TANDEL_NULL", "NUL"},
        {"PATHEXT", ".bat;.cmd;.com;.exe"}},
       true},
      {"proxy",
       kFiltered,
       {{"SBX_NONET_ACTIVE", std::nullopt},
        {"PIP_NO_INDEX", std::nullopt},
        {"NO_PROXY", "127.0.0.1,::1,localhost"},
        {"GIT_SSH_COMMAND", "cmd /c exit 1"},
        {"GIT_ALLOW_PROTOCOLS", "http,https"},
        {"PATHEXT", ".bat;.cmd;.com;.exe"}},
       true},
  };
  std::map<std::string, std::string> proxy_env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> seen = env_of_command(c.policy, settings, env);
    for (const auto& [name, value] : c.want) {
      if (value) {
        EXPECT_EQ(seen.count(name) ? seen[name] : "(absent)", *value) << name;
      } else {
        EXPECT_EQ(seen.count(name), 0u) << name << "=" << seen[name];
      }
    }
    const std::string path = seen["PATH"];
    EXPECT_EQ(path.rfind(shims, 0) == 0 && path.find("\\.sbx-denybin;") != std::string::npos,
              c.shims_first)
        << path;
    if (std::string(c.name) == "proxy") proxy_env = seen;
  }
  // The proxy child's ports, never the closed one. (Windows takes
  // "http_proxy" for "HTTP_PROXY": the block holds each name once.)
  const std::string http = proxy_env["HTTP_PROXY"];
  EXPECT_TRUE(std::regex_match(http, std::regex("http://127\\.0\\.0\\.1:[1-9][0-9]*"))) << http;
  EXPECT_NE(http, "http://127.0.0.1:9");
  for (const char* name : {"HTTPS_PROXY", "ALL_PROXY", "GIT_HTTP_PROXY", "GIT_HTTPS_PROXY"}) {
    EXPECT_EQ(proxy_env[name], http) << name;
  }
  EXPECT_TRUE(std::regex_match(proxy_env["SOCKS5_PROXY"],
                               std::regex("socks5://127\\.0\\.0\\.1:[1-9][0-9]*")));
  EXPECT_EQ(proxy_env["__TANDEL_SANDBOX_ENV_RESTORE"].rfind(
                "builtin export HTTP_PROXY='" + http + "'; builtin export HTTPS_PROXY=", 0),
            0u)
      << proxy_env["__TANDEL_SANDBOX_ENV_RESTORE"];

  // The shims that the restricted modes put first on PATH.
  for (const char* shim : {"ssh.bat", "ssh.cmd", "scp.bat", "scp.cmd"}) {
    EXPECT_EQ(read_file(profile() + "/.sbx-denybin/" + shim), "@echo off\r\nexit /b 1\r\n") << shim;
  }
}

// The launcher's variables in the spellings Windows programs inherit them
// in ("Path" is Windows' own), in each mode: the command's block holds each
// name once, in the inherited spelling, with the value the mode's rules give
// that name whatever its letter case, and the shim folder first on the path
// of the restricted modes.
TEST_F(WinSandboxTest, EachVariableOnceWhateverItsLetterCase) {
  const std::string system_path = "C:\\windows\\system32;C:\\windows";
  struct Spellings {
    std::string path, http_proxy, pip_no_index, no_proxy;
  };
  const Spellings spellings[] = {
      {"Path", "http_proxy", "Pip_No_Index", "No_Proxy"},
      {"PATH", "Http_Proxy", "PIP_NO_INDEX", "NO_PROXY"},
      {"path", "http_proxy", "pip_no_index", "no_proxy"},
  };
  for (const Spellings& names : spellings) {
    SCOPED_TRACE(names.path + " " + names.http_proxy);
    // Each variable removed in every spelling, then set in the chosen one.
    const std::vector<std::string> settings = {"-PATH",
                                               "-HTTP_PROXY",
                                               "-PIP_NO_INDEX",
                                               "-NO_PROXY",
                                               "PATHEXT=.COM;.EXE;.BAT;.CMD",
                                               names.path + "=" + system_path,
                                               names.http_proxy + "=http://corp:1",
                                               names.pip_no_index + "=0",
                                               names.no_proxy + "=corp"};
    struct Mode {
      const char* name;
      const char* policy;
      std::string http_proxy;  // empty: the proxy child's
      std::string no_proxy;
      bool shims_first;
    };
    const Mode modes[] = {
        {"direct", kInsecure, "http://corp:1", "corp", false},
        {"deny", kNoNetwork, "http://corp:1", "corp", true},
        {"proxy", kFiltered, "", "127.0.0.1,::1,corp,localhost", true},
    };
    for (const Mode& mode : modes) {
      SCOPED_TRACE(mode.name);
      write_policy(mode.policy);
      WinRun r = run({"--policy", windows_path(policy_path()), "--", "cmd", "/c", "set"}, settings);
      ASSERT_EQ(r.exit_code, 0u) << r.err;
      std::map<std::string, std::pair<std::string, std::string>> by_upper;  // spelling, value
      for (const std::string& line : r.out) {
        const std::size_t eq = line.find('=', 1);
        if (eq == std::string::npos) continue;
        std::string upper = line.substr(0, eq);
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(
            by_upper.emplace(upper, std::pair{line.substr(0, eq), line.substr(eq + 1)}).second)
            << "twice: " << line;
      }
      const auto seen = [&](const std::string& upper) {
        return by_upper.count(upper) ? by_upper[upper] : std::pair<std::string, std::string>{};
      };
      const auto [path_name, path] = seen("PATH");
      EXPECT_EQ(path_name, names.path);
      if (mode.shims_first) {
        EXPECT_EQ(path.substr(path.find(';') + 1), system_path);
        EXPECT_NE(path.substr(0, path.find(';')).find("\\.sbx-denybin"), std::string::npos);
      } else {
        EXPECT_EQ(path, system_path);
      }
      EXPECT_EQ(seen("HTTP_PROXY").first, names.http_proxy);
      if (mode.http_proxy.empty()) {
        EXPECT_TRUE(std::regex_match(seen("HTTP_PROXY").second,
                                     std::regex("http://127\\.0\\.0\\.1:[1-9][0-9]*")))
            << seen("HTTP_PROXY").second;
      } else {
        EXPECT_EQ(seen("HTTP_PROXY").second, mode.http_proxy);
      }
      EXPECT_EQ(seen("PIP_NO_INDEX"), std::pair(names.pip_no_index, std::string("0")));
      EXPECT_EQ(seen("NO_PROXY"), std::pair(names.no_proxy, mode.no_proxy));
    }
  }
}

// The deny shims are batch files. The restricted modes put .BAT and .CMD
// first in PATHEXT whether or not the launcher's PATHEXT holds them, so ssh
// and scp meet the shims ahead of programs of those names later on PATH,
// started directly and through cmd. The programs here are the helper, which
// "exit 0" ends with 0; a shim ends with 1, and cmd with 9009 for a name it
// cannot find.
TEST_F(WinSandboxTest, DenyShimsRunWhateverPathextHolds) {
  const std::string bin = dir_.path() + "/real bin";
  fs::create_directories(bin);
  for (const char* name : {"ssh.exe", "scp.exe"}) fs::copy_file(win_helper(), bin + "/" + name);
  const std::string path = "PATH=" + windows_path(bin) + ";C:\\windows\\system32";
  struct Case {
    const char* policy;
    const char* pathext;
    std::uint32_t exit_code;
  };
  const Case cases[] = {
      {kInsecure, ".EXE", 0},  // no shims: the program on PATH runs
      {kNoNetwork, ".EXE", 1},          {kNoNetwork, ".exe", 1}, {kNoNetwork, ".COM;.EXE;.PY", 1},
      {kNoNetwork, ".com;.exe;.py", 1}, {kFiltered, ".EXE", 1},
  };
  for (const Case& c : cases) {
    for (const char* program : {"ssh", "scp"}) {
      for (const bool through_cmd : {false, true}) {
        SCOPED_TRACE(std::string(c.policy) + " " + c.pathext + " " + program +
                     (through_cmd ? " through cmd" : ""));
        std::vector<std::string> command = {program, "exit", "0"};
        if (through_cmd) command.insert(command.begin(), {"cmd", "/c"});
        WinRun r = run_command_with(c.policy, command, {"PATHEXT=" + std::string(c.pathext), path});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.err, "");
      }
    }
  }
}

// A quoted PATH entry is the folder between the quotes, as cmd.exe reads
// it, and wins over a later entry; a ";" between the quotes is part of it.
// The later folder holds the probe, which refuses "exit" (exit status 2).
TEST_F(WinSandboxTest, AQuotedPathEntryWinsOverALaterOne) {
  for (const char* folder : {"sp ace", "semi;colon"}) {
    SCOPED_TRACE(folder);
    const std::string first = dir_.path() + "/qp/" + folder;
    const std::string later = dir_.path() + "/qp2";
    fs::create_directories(first);
    fs::create_directories(later);
    fs::copy_file(win_helper(), first + "/qtool.exe", fs::copy_options::overwrite_existing);
    fs::copy_file(win_probe(), later + "/qtool.exe", fs::copy_options::overwrite_existing);
    const std::vector<std::string> settings = {"PATH=\"" + windows_path(first) + "\";" +
                                               windows_path(later) + ";C:\\windows\\system32"};
    for (const bool through_cmd : {false, true}) {
      SCOPED_TRACE(through_cmd ? "through cmd" : "directly");
      std::vector<std::string> command = {"qtool", "exit", "7"};
      if (through_cmd) command.insert(command.begin(), {"cmd", "/c"});
      WinRun r = run_command_with(kInsecure, command, settings);
      EXPECT_EQ(r.exit_code, 7u) << r.err;
    }
  }
}

// Names the system's own lookup tells apart stay apart, and the mode's
// variables are found by GetEnvironmentVariableW under their usual names
// whatever the command inherited: a name that only Unicode's case table
// takes for HTTPS_PROXY (long s) or GIT_SSH_COMMAND (dotless i) does not
// stand in for it. What the system keeps apart is read from the probe's own
// block, the variables set by the system itself: wine's case table is its
// own, not Windows', but it too keeps each of these pairs apart.
TEST_F(WinSandboxTest, VariableNamesAreToldApartAsTheSystemDoes) {
  const std::vector<std::string> inherited = {
      "HTTP\u017F_PROXY=http://inherited.test:1",
      "G\u0131T_SSH_COMMAND=ssh -v",
      "\u03A3X=capital sigma",
      "\u03C2X=final sigma",
      "\u00B5X=micro sign",
      "\u039CX=capital mu",
      "\U00010400X=deseret capital",
      "\U00010428X=deseret small",
  };
  std::vector<std::string> settings = {"-HTTPS_PROXY", "-GIT_SSH_COMMAND", "-HTTP_PROXY"};
  settings.insert(settings.end(), inherited.begin(), inherited.end());
  const std::vector<std::string> shown = {"HTTPS_PROXY", "HTTP_PROXY", "GIT_SSH_COMMAND"};
  std::set<std::string> names;
  for (const std::string& entry : inherited) names.insert(entry.substr(0, entry.find('=')));
  // The entries of `out` whose names are the inherited ones, and the values
  // GetEnvironmentVariableW found.
  const auto read = [&](const std::vector<std::string>& out) {
    std::vector<std::string> entries;
    std::map<std::string, std::string> got;
    for (const std::string& line : out) {
      if (line.rfind("env:", 0) == 0 && names.count(line.substr(4, line.find('=', 5) - 4))) {
        entries.push_back(line.substr(4));
      } else if (line.rfind("get:", 0) == 0) {
        const std::size_t eq = line.find('=');
        got[line.substr(4, eq == std::string::npos ? eq : eq - 4)] =
            eq == std::string::npos ? "(absent)" : line.substr(eq + 1);
      }
    }
    std::sort(entries.begin(), entries.end());
    return std::pair{entries, got};
  };
  std::vector<std::string> show = {windows_path(win_probe()), "--show"};
  show.insert(show.end(), shown.begin(), shown.end());
  const auto [system_entries, system_got] = read(probe(show, settings).out);
  EXPECT_EQ(system_entries.size(), inherited.size()) << "the system folds one of the pairs";

  const std::regex proxy_url("http://127\\.0\\.0\\.1:[1-9][0-9]*");
  for (const char* policy : {kInsecure, kNoNetwork, kFiltered}) {
    SCOPED_TRACE(policy);
    WinRun r = run_command_with(policy, show, settings);
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    const auto [entries, got] = read(r.out);
    EXPECT_EQ(entries, system_entries);
    if (policy == kInsecure) {
      EXPECT_EQ(got, system_got);
    } else if (policy == kNoNetwork) {
      EXPECT_EQ(got.at("HTTPS_PROXY"), "http://127.0.0.1:9");
      EXPECT_EQ(got.at("HTTP_PROXY"), "http://127.0.0.1:9");
      EXPECT_EQ(got.at("GIT_SSH_COMMAND"), "cmd /c exit 1");
    } else {
      for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY"}) {
        EXPECT_TRUE(std::regex_match(got.at(name), proxy_url)) << name << "=" << got.at(name);
        EXPECT_NE(got.at(name), "http://127.0.0.1:9");
      }
      EXPECT_EQ(got.at("GIT_SSH_COMMAND"), "cmd /c exit 1");
    }
  }
}

// cmd.exe splits a batch file's arguments at spaces, tabs, ",", ";" and "="
// outside quotes, and takes backslashes as they are: an argument holding a
// separator arrives quoted, so that %~1 is the argument as given and %2 the
// next one, and trailing backslashes stay as they were.
TEST_F(WinSandboxTest, BatchFileArgumentsArriveWhole) {
  const std::string batch = dir_.path() + "/args.bat";
  tandel::testing::write_file(
      batch, "@echo off\r\necho 1[%1] ~1[%~1] 2[%2]\r\necho *[%*]\r\nexit /b 0\r\n");
  struct Case {
    std::string argument;
    std::string first;  // %1
  };
  const Case cases[] = {
      {"a,b", "\"a,b\""},
      {"a;b", "\"a;b\""},
      {"-Dkey=value", "\"-Dkey=value\""},
      {"a b\\", "\"a b\\\""},
      {"two  spaces\\\\", "\"two  spaces\\\\\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    WinRun r = run_command_with(kInsecure, {windows_path(batch), c.argument, "next"});
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(r.out, (std::vector<std::string>{"1[" + c.first + "] ~1[" + c.argument + "] 2[next]",
                                               "*[" + c.first + " next]"}))
        << r.err;
  }
}

TEST_F(WinSandboxTest, ExitCodesCommandLogAndPolicyFile) {
  const std::size_t log_before = read_file(command_log()).size();
  struct Case {
    const char* policy;
    std::vector<std::string> command;
    std::uint32_t exit_code;
    const char* outcome;  // the command-log line after "START: ..."
  };
  const Case cases[] = {
      {kInsecure, {"cmd", "/c", "exit", "0"}, 0, "SUCCESS: cmd /c exit 0"},
      {kInsecure, {"cmd", "/c", "exit", "3"}, 3, "FAILURE: cmd /c exit 3 (exit code 3)"},
      // All 32 bits, as GetExitCodeProcess gives them; Linux would see 5.
      {kInsecure,
       {"cmd", "/c", "exit", "-1073741819"},
       3221225477u,
       "FAILURE: cmd /c exit -1073741819 (exit code -1073741819)"},
      // Bare ssh meets the shim first on PATH, directly and through cmd.
      {kNoNetwork, {"ssh", "-V"}, 1, "FAILURE: ssh -V (exit code 1)"},
      {kNoNetwork, {"cmd", "/c", "ssh", "-V"}, 1, "FAILURE: cmd /c ssh -V (exit code 1)"},
      {kFiltered, {"cmd", "/c", "exit", "7"}, 7, "FAILURE: cmd /c exit 7 (exit code 7)"},
  };
  std::string want_log;
  for (const Case& c : cases) {
    std::string preview;
    for (const std::string& element : c.command) preview += (preview.empty() ? "" : " ") + element;
    SCOPED_TRACE(preview);
    write_policy(c.policy);
    std::vector<std::string> args = {"--policy", windows_path(policy_path()), "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    WinRun r = run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(policy_path())) << "the policy file is deleted after the run";
    want_log += "START: " + preview + "\n" + c.outcome + "\n";
  }
  // A preflight: the START line alone, and the policy file deleted too.
  write_policy(kNoNetwork);
  WinRun preflight =
      run({"--policy", windows_path(policy_path()), "--preflight-only", "--", "cmd", "/c", "exit"});
  EXPECT_EQ(preflight.exit_code, 0u);
  EXPECT_FALSE(fs::exists(policy_path()));
  want_log += "START: cmd /c exit\n";
  // With SBX_DEBUG present, even empty, the policy file stays.
  write_policy(kInsecure);
  WinRun debug = run({"--policy", windows_path(policy_path()), "--", "cmd", "/c", "exit", "0"},
                     {"SBX_DEBUG="});
  EXPECT_EQ(debug.exit_code, 0u);
  EXPECT_TRUE(fs::exists(policy_path()));
  want_log += "START: cmd /c exit 0\nSUCCESS: cmd /c exit 0\n";
  // A policy path that is not ASCII reaches the system as the same name,
  // to be read and then deleted.
  const std::string accented = dir_.path() + "/p\xC3\xB3licy.json";
  std::ofstream(accented) << kInsecure;
  WinRun named = run({"--policy", windows_path(accented), "--", "cmd", "/c", "exit", "6"});
  EXPECT_EQ(named.exit_code, 6u) << named.err;
  EXPECT_FALSE(fs::exists(accented));
  want_log += "START: cmd /c exit 6\nFAILURE: cmd /c exit 6 (exit code 6)\n";

  EXPECT_EQ(read_file(command_log()).substr(log_before), want_log);
}

// Users' folder names (a space, an accent, CJK with an emoji, a path of 300
// characters) for the policy file, the working directory and the decision
// log: the policy is read and deleted under its own name, the log is written
// under its own (the launcher's debug records go there), nothing appears
// beside them, and the command runs. cmd prints the folder it started in
// through its console code page, which cannot carry the accent or the CJK
// name as UTF-8, and wine starts a program whose Linux folder is longer than
// 260 characters in C:\windows: the folder is compared where cmd and wine
// can show it as it is.
TEST_F(WinSandboxTest, PolicyFileAndWorkingDirectoryOfUsersFolderNames) {
  std::string long_name;
  for (char c = 'a'; c < 'g'; ++c) long_name += (c == 'a' ? "" : "/") + std::string(50, c);
  struct Shape {
    std::string folder;
    bool cwd_shown = false;
  };
  const Shape shapes[] = {{"with space", true},
                          {"caf\xC3\xA9"},
                          {"\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80"},
                          {long_name}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.folder.substr(0, 12));
    const std::string dir = dir_.path() + "/" + shape.folder;
    const std::string policy = dir + "/policy.json";
    tandel::testing::write_file(policy, kInsecure);
    WinRun r = run({"--policy", windows_path(policy), "--", "cmd", "/c", "cd"}, {}, {}, dir);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    ASSERT_EQ(r.out.size(), 1u) << r.err;
    if (shape.cwd_shown) {
      EXPECT_EQ(r.out[0], windows_path(dir));
    }
    EXPECT_FALSE(tandel::testing::exists(policy));
    EXPECT_TRUE(tandel::testing::list_dir(dir).empty());

    // With debugging on, the policy file stays and the launcher's records
    // go to the decision log. Network access is off, so no proxy child
    // starts: the launcher is the log's one writer.
    const std::string decisions = dir + "/decisions.jsonl";
    const nlohmann::json logged = {
        {"sandbox", {{"type", "workspace_readwrite"}, {"cwd", "."}, {"networkAccess", false}}},
        {"networkPolicy", {{"logging", {{"decisionLogPath", windows_path(decisions)}}}}}};
    tandel::testing::write_file(policy, logged.dump());
    r = run({"--policy", windows_path(policy), "--", "cmd", "/c", "exit", "0"}, {},
            {{"SBX_DEBUG", "1"}}, dir);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(r.err.find("decision log unavailable"), std::string::npos) << r.err;
    EXPECT_FALSE(read_json_lines(decisions).empty());
    EXPECT_EQ(tandel::testing::list_dir(dir),
              (std::vector<std::string>{"decisions.jsonl", "policy.json"}));
  }
}

TEST_F(WinSandboxTest, BatchFilesGetNoArgumentsThatCmdWouldReadAsSyntax) {
  write_policy(kNoNetwork);
  WinRun r = run({"--policy", windows_path(policy_path()), "--", "ssh", "host&calc"});
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(r.err.rfind("Error: Failed to apply sandbox: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("not safely quotable for cmd.exe"), std::string::npos) << r.err;
  // A batch file named with its folder, in any mode.
  const std::string batch = dir_.path() + "/x.bat";
  std::ofstream(batch) << "@echo off\r\nexit /b 0\r\n";
  for (const char* argument : {"a|b", "100%", "(x)", "say\"hi\""}) {
    SCOPED_TRACE(argument);
    write_policy(kInsecure);
    r = run({"--policy", windows_path(policy_path()), "--", windows_path(batch), argument});
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_NE(r.err.find("not safely quotable for cmd.exe"), std::string::npos) << r.err;
  }
  write_policy(kInsecure);
  r = run({"--policy", windows_path(policy_path()), "--", windows_path(batch), "plain", "C:\\x"});
  EXPECT_EQ(r.exit_code, 0u) << r.err;
}

// Users' folder names that mean something to cmd.exe, for the folder of a
// batch file named by its full path and found through PATH: the batch file
// runs with its arguments and nothing else runs (no "ver", no second batch
// file, no variable expanded in the path). cmd.exe reads the path between
// quotes with delayed expansion off and each "%" kept plain. The batch file
// does not show %0: wine's cmd expands variables in the text that %0 puts
// into a line, where Windows' cmd does not.
TEST_F(WinSandboxTest, BatchFilesInFoldersOfAnyName) {
  const std::string bat = "@echo off\r\necho ran [%1] [%2]\r\nexit /b 3\r\n";
  // What would run if the path were read as syntax or expanded.
  tandel::testing::write_file(dir_.path() + "/x/t.bat", "@echo off\r\necho INJECTED x\r\n");
  tandel::testing::write_file(dir_.path() + "/pWindows_NTq/t.bat",
                              "@echo off\r\necho EXPANDED\r\n");
  tandel::testing::write_file(dir_.path() + "/nq/t.bat", "@echo off\r\necho EXPANDED\r\n");
  for (const char* folder : {"Q&ver&x", "a^b", "(pa)", "p)q", "p%OS%q", "n%NO_SUCH%q", "x!OS!y",
                             "with space", "plain"}) {
    SCOPED_TRACE(folder);
    const std::string dir = dir_.path() + "/" + folder;
    tandel::testing::write_file(dir + "/t.bat", bat);
    for (const bool through_path : {false, true}) {
      SCOPED_TRACE(through_path ? "through PATH" : "full path");
      write_policy(kInsecure);
      const std::vector<std::string> command =
          through_path ? std::vector<std::string>{"t", "hi", "a b"}
                       : std::vector<std::string>{windows_path(dir + "/t.bat"), "hi", "a b"};
      std::vector<std::string> args = {"--policy", windows_path(policy_path()), "--"};
      args.insert(args.end(), command.begin(), command.end());
      const std::vector<std::string> settings = {
          through_path ? "PATH=" + windows_path(dir) + ";C:\\windows\\system32" : "SBX_TEST=1"};
      WinRun r = run(args, settings, {}, dir_.path());
      EXPECT_EQ(r.exit_code, 3u) << r.err;
      EXPECT_EQ(r.out, std::vector<std::string>{"ran [hi] [\"a b\"]"}) << r.err;
      EXPECT_EQ(r.err, "");
    }
  }
}

// Commands named with a relative folder, and a bare name that a relative
// PATH entry finds, with the launcher started in another folder than the
// policy's cwd: each runs the program under the policy's folder, never the
// one under the launcher's. The launcher's folder holds a program of each
// name that gives itself away: the probe, which refuses "exit" as a
// variable setting (exit status 2), and batch files that say "launcher".
TEST_F(WinSandboxTest, RelativeCommandNamesAreTakenFromThePolicysFolder) {
  const std::string helper = win_helper();
  const std::string ws = dir_.path() + "/a/ws";
  const std::string launcher_dir = dir_.path() + "/b/launcher";
  for (const auto& [dir, who] : {std::pair{ws, "ws"}, std::pair{launcher_dir, "launcher"}}) {
    fs::create_directories(dir + "/sub");
    fs::copy_file(std::string(who) == "ws" ? helper : win_probe(), dir + "/sub/tool.exe");
    const std::string echo = "@echo off\r\necho " + std::string(who) + " %~n0 [%1]\r\n";
    tandel::testing::write_file(dir + "/x.bat", echo);
    tandel::testing::write_file(dir + "/../y.cmd", echo);
    tandel::testing::write_file(dir + "/tools/z.bat", echo);
  }
  // Only in the policy's folder.
  tandel::testing::write_file(ws + "/u.bat", "@echo off\r\necho ws %~n0 [%1]\r\n");
  const std::string policy =
      nlohmann::json{
          {"sandbox",
           {{"type", "workspace_readwrite"}, {"cwd", windows_path(ws)}, {"networkAccess", false}}}}
          .dump();
  struct Case {
    std::vector<std::string> command;
    std::uint32_t exit_code;
    std::vector<std::string> out;
  };
  // clang-format off
  const Case cases[] = {
      {{"sub\\tool.exe", "exit", "7"}, 7, {}},
      {{"sub\\tool", "exit", "7"}, 7, {}},
      {{".\\x.bat", "hi"}, 0, {"ws x [hi]"}},
      {{".\\u.bat", "hi"}, 0, {"ws u [hi]"}},
      {{"..\\y.cmd", "hi"}, 0, {"ws y [hi]"}},
      {{"z", "hi"}, 0, {"ws z [hi]"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0]);
    write_policy(policy);
    std::vector<std::string> args = {"--policy", windows_path(policy_path()), "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    WinRun r = run(args, {"PATH=tools;C:\\windows\\system32"}, {}, launcher_dir);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
  }
  // Gone from the policy's folder, the program is not looked for elsewhere.
  fs::remove(ws + "/sub/tool.exe");
  write_policy(policy);
  WinRun r = run({"--policy", windows_path(policy_path()), "--", "sub\\tool.exe", "exit", "7"}, {},
                 {}, launcher_dir);
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(r.err.rfind("Error: Failed to apply sandbox: CreateProcessW failed: ", 0), 0u) << r.err;
}

// Only the regular file that was read is deleted, by its file id: a file
// put in its place during the run stays. Wine (8.0) shows a Unix symbolic
// link to a Windows program as the file it leads to and has no junctions
// or other reparse points, so the link cases of the Linux tests, and a
// linked profile folder, cannot be made here; Windows reports them as
// reparse points, which the launcher leaves alone and refuses.
//
// The file is put in its place by a rename, made before the old file goes:
// wine gives a file the inode number as its file id, and Linux gives a
// deleted file's inode to the next file made, where NTFS never reuses an id.
TEST_F(WinSandboxTest, OnlyThePolicyFileThatWasReadIsDeleted) {
  write_policy(kInsecure);
  const std::string policy = windows_path(policy_path());
  const std::string other = windows_path(dir_.path() + "/other.json");
  WinRun r = run({"--policy", policy, "--", "cmd", "/c", "echo", "x>", other, "&", "move", "/y",
                  other, policy, ">NUL"});
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(read_file(policy_path()), "x \r\n") << "the file put in its place was deleted";
  write_policy(kInsecure);
  r = run({"--policy", policy, "--", "cmd", "/c", "exit", "0"});
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_FALSE(fs::exists(policy_path()));
}

// A decision log that names a device is reported unavailable and the run
// goes on, as with a FIFO on Linux. (A named pipe with a server that never
// reads cannot be made from the Linux side of the test.)
TEST_F(WinSandboxTest, DecisionLogsThatAreNotFilesDoNotHoldTheRunUp) {
  write_policy(R"({"sandbox":{"type":"insecure_none"},"networkPolicy":{"default":"allow",)"
               R"("logging":{"decisionLogPath":"NUL"}}})");
  WinRun r = run({"--policy", windows_path(policy_path()), "--", "cmd", "/c", "exit", "4"});
  EXPECT_EQ(r.exit_code, 4u) << r.err;
  EXPECT_NE(r.err.find("sandbox: network decision log unavailable"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(policy_path()));
}

// A command log with a second name is refused before any line, as a linked
// one is. (The access list the log is created with is not read back: wine
// keeps no access lists on its files.)
TEST_F(WinSandboxTest, ACommandLogWithAnotherNameIsRefused) {
  const std::string log = command_log();
  ASSERT_FALSE(profile().empty());
  const std::string saved = dir_.path() + "/saved.log";
  if (fs::exists(log)) fs::rename(log, saved);
  const std::string target = dir_.path() + "/target.txt";
  std::ofstream(target) << "keep\n";
  fs::create_hard_link(target, log);
  write_policy(kInsecure);
  WinRun r = run({"--policy", windows_path(policy_path()), "--", "cmd", "/c", "exit", "0"});
  fs::remove(log);
  if (fs::exists(saved)) fs::rename(saved, log);
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(r.err.rfind("Error: Failed to apply sandbox: the command log ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" has other hard links; it is not written through"), std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(target), "keep\n");
}

// Linux processes whose command line (as wine presents the Windows one)
// holds every one of `parts`.
std::vector<pid_t> processes_with(const std::vector<std::string>& parts) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_file(entry.path().string() + "/cmdline");
    bool all = !cmdline.empty();
    for (const std::string& part : parts) all = all && cmdline.find(part) != std::string::npos;
    if (all) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(WinSandboxTest, ProxyChildDiesWithAKilledLauncher) {
  // The launcher ended by TerminateProcess, as Windows kills a program, and
  // its wine process killed from Linux.
  for (const bool from_windows : {true, false}) {
    SCOPED_TRACE(from_windows ? "TerminateProcess" : "SIGKILL");
    TempDir run_dir;
    // The folder's name marks this run's processes.
    const std::string marker = fs::path(run_dir.path()).filename().string();
    const std::string policy_file = run_dir.path() + "/policy.json";
    const nlohmann::json policy = {
        {"sandbox", {{"type", "insecure_none"}}},
        {"networkPolicy",
         {{"default", "allow"},
          {"logging", {{"decisionLogPath", windows_path(run_dir.path() + "/d.jsonl")}}}}}};
    std::ofstream(policy_file) << policy.dump();
    // cmd waits in ping for 20 s; the command is not tied to the launcher.
    const std::vector<std::string> args = {"--policy",  windows_path(policy_file),
                                           "--",        "cmd",
                                           "/c",        "ping",
                                           "-n",        "20",
                                           "127.0.0.1", ">NUL",
                                           "&",         "rem",
                                           marker};
    std::vector<std::string> probe_args = {"--terminate-after", "6000", "--",
                                           windows_path(win_sandbox())};
    probe_args.insert(probe_args.end(), args.begin(), args.end());
    SandboxProcess launcher(from_windows ? probe_args : args, {}, {kWineRun},
                            from_windows ? win_probe() : win_sandbox());
    std::vector<pid_t> proxies, launchers, commands;
    ASSERT_TRUE(eventually(
        [&] {
          proxies = processes_with({"--run-proxy", marker});
          launchers = processes_with({"tandelsandbox.exe", "--policy", marker});
          // The proxy child's "--policy-json" holds "--policy" too.
          std::erase_if(launchers, [&](pid_t pid) {
            return std::find(proxies.begin(), proxies.end(), pid) != proxies.end();
          });
          commands = processes_with({"cmd", "rem", marker});
          return !proxies.empty() && !launchers.empty() && !commands.empty();
        },
        std::chrono::seconds(5)))
        << proxies.size() << " proxies, " << launchers.size() << " launchers, " << commands.size()
        << " commands; " << launcher.stderr_text();
    if (from_windows) {
      // The probe reports the launcher's end: TerminateProcess's exit code 1.
      EXPECT_EQ(launcher.read_line(std::chrono::seconds(20)), "probe-exit:1");
    } else {
      // Wine may keep its loader beside the program's process, under the
      // same command line: both go.
      for (pid_t pid : launchers) ::kill(pid, SIGKILL);
    }
    // Closing the launcher's job handle ends the proxy child.
    const bool proxy_gone = eventually(
        [&] {
          return processes_with({"--run-proxy", marker}).empty();
        },
        std::chrono::seconds(5));
    for (pid_t pid : commands) ::kill(pid, SIGKILL);
    for (pid_t pid : processes_with({"--run-proxy", marker})) ::kill(pid, SIGKILL);
    if (from_windows) {
      EXPECT_TRUE(proxy_gone) << "proxy child outlived its launcher";
    } else if (!proxy_gone) {
      // Wine (8.0) differs from Windows here: a launcher whose wine process
      // is killed from Linux leaves its job open, so the proxy child stays
      // (the same without the job). Windows closes a dead process's handles,
      // and the job ends its members, as the TerminateProcess case shows.
      std::cerr << "wine kept the proxy child of a SIGKILLed launcher (a wine difference)\n";
    }
  }
}

}  // namespace
}  // namespace sandbox_test
