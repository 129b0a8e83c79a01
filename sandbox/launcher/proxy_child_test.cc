/*
 * Tests the proxy child's startup handshake: how a first stdout line is judged into ports or an
 * error, and how start_reporting_child launches a helper process, reads that line and gives up on
 * a child that stays silent. The fixture runs the helper binary that sits beside the test
 * executable. The "print" mode echoes its argument to stdout, and the "sleep-pid" mode writes its
 * process id to a file and stays silent. The last test checks the reader channel when either of
 * its ends is dropped.
 */
#include "sandbox/launcher/proxy_child.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "sandbox/launcher/runner/command_line.h"

#ifdef _WIN32
#include "platform/process_snapshot.h"
#else
#include <signal.h>
#endif

namespace tandel::sandbox::launcher {
namespace {

namespace fs = std::filesystem;

// Gives an assertion message that reads something either way: the error's display text, or "ports"
// when the line was judged a success.
std::string startup_message(const std::variant<ProxyPorts, proxy::ProxyError>& judged) {
  const auto* error = std::get_if<proxy::ProxyError>(&judged);
  return error ? error->display() : "ports";
}

TEST(ReadinessLine, Judgement) {
  struct Case {
    std::string line;
    std::uint16_t http, socks;
  };
  // Accepted forms. The trailing newline is optional, and surrounding spaces and "\r\n" are
  // trimmed. A '+' sign and leading zeros parse ("+080" gives 80). Numbers after the second are
  // ignored ("OK 1 2 3" gives 1 and 2), and a missing second number leaves socks_port 0.
  const Case ok[] = {
      {"OK 53211 53212\n", 53211, 53212}, {"OK 53211", 53211, 0},  {"OK 1 2 3\n", 1, 2},
      {"OK +080 00443\n", 80, 443},       {"  OK 7 8 \r\n", 7, 8}, {"OK 65535 0\n", 65535, 0},
  };
  for (const Case& c : ok) {
    auto judged = judge_readiness_line(c.line);
    ASSERT_TRUE(std::holds_alternative<ProxyPorts>(judged)) << c.line << startup_message(judged);
    EXPECT_EQ(std::get<ProxyPorts>(judged).http_port, c.http) << c.line;
    EXPECT_EQ(std::get<ProxyPorts>(judged).socks_port, c.socks) << c.line;
  }
  // 65536 does not fit a 16-bit port. When both numbers are bad, the first one's error is
  // reported. A tab separator, lowercase "ok", a bare "OK" and an empty line all fail the
  // handshake as a whole. In an ERR reason, spaces and parentheses come back as underscores: "
  // spaced (reason)" becomes "_spaced__reason_".
  const std::pair<std::string, std::string> failed[] = {
      {"OK 65536 1\n", "proxy startup failed: number too large to fit in target type"},
      {"OK 1 x\n", "proxy startup failed: invalid digit found in string"},
      {"OK -1 2\n", "proxy startup failed: invalid digit found in string"},
      {"OK x 99999\n", "proxy startup failed: invalid digit found in string"},
      {"OK\n", "proxy startup failed: proxy startup handshake failed"},
      {"ok 1 2\n", "proxy startup failed: proxy startup handshake failed"},
      {"OK\t1 2\n", "proxy startup failed: proxy startup handshake failed"},
      {"\n", "proxy startup failed: proxy startup handshake failed"},
      {"", "proxy startup failed: proxy startup handshake failed"},
      {"ERR missing_policy\n", "proxy startup failed: missing_policy"},
      {"ERR  spaced (reason)\n", "proxy startup failed: _spaced__reason_"},
  };
  for (const auto& [line, want] : failed) {
    EXPECT_EQ(startup_message(judge_readiness_line(line)), want) << line;
  }
}

class ReportingChildTest : public ::testing::Test {
 protected:
  // The helper is looked up in the folder of the running test executable, with ".exe" added on
  // Windows.
  ReportingChildTest() {
    helper_ = (fs::path(*platform::current_executable_path()).parent_path() /
#ifdef _WIN32
               "process_test_child.exe"
#else
               "process_test_child"
#endif
               )
                  .string();
  }

  // argv[0] is the helper's own path, followed by the mode arguments. The command line is built
  // from argv for platforms that take one string. stdout is piped so the readiness line can be
  // read, stdin is null, and kill_with_parent keeps a helper from outliving a crashed test.
  ProxyStart start(std::vector<std::string> args,
                   std::chrono::milliseconds timeout = kProxyStartTimeout) {
    platform::ProcessSpec launch;
    launch.program = helper_;
    launch.argv = {helper_};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.command_line = runner::build_command_line(launch.argv);
    launch.stdin_stream = platform::ChildStream::kNull;
    launch.stdout_stream = platform::ChildStream::kPipe;
    launch.kill_with_parent = true;
    return start_reporting_child(launch, timeout);
  }

  // Gives the error text, or "started" when a ProxyChild came back, so one string comparison
  // covers both outcomes.
  static std::string failure(const ProxyStart& start) {
    const auto* error = std::get_if<proxy::ProxyError>(&start);
    return error ? error->display() : "started";
  }

  std::string helper_;
};

TEST_F(ReportingChildTest, FirstLineDecides) {
  // Only the first line decides the result: the "ERR later" that follows is never judged.
  ProxyStart ready = start({"print", "OK 53211 53212\nERR later\n"});
  ASSERT_TRUE(std::holds_alternative<ProxyChild>(ready)) << failure(ready);
  EXPECT_EQ(std::get<ProxyChild>(ready).ports.socks_port, 53212);
  std::get<ProxyChild>(ready).process.terminate();

  // A partial line followed by the end of the output counts as a line.
  ProxyStart partial = start({"print", "OK 9"});
  ASSERT_TRUE(std::holds_alternative<ProxyChild>(partial)) << failure(partial);
  EXPECT_EQ(std::get<ProxyChild>(partial).ports.http_port, 9);

  // Longer than the reader's buffer: read whole.
  ProxyStart long_line =
      start({"print", "OK 5 6" + std::string(3 * kReaderBufferBytes, ' ') + "\n"});
  ASSERT_TRUE(std::holds_alternative<ProxyChild>(long_line)) << failure(long_line);
  EXPECT_EQ(std::get<ProxyChild>(long_line).ports.socks_port, 6);

  // No output at all is judged like an empty line: a failed handshake.
  EXPECT_EQ(failure(start({"print", ""})), "proxy startup failed: proxy startup handshake failed");
  EXPECT_EQ(failure(start({"print", "ERR proxy_policy_error\n"})),
            "proxy startup failed: proxy_policy_error");
#ifndef _WIN32
  // A Windows command line is UTF-16: bytes that are not UTF-8 cannot reach
  // the helper through an argument to be printed back.
  EXPECT_EQ(failure(start({"print", "OK \xff\xfe\n"})),
            "proxy startup failed: stream did not contain valid UTF-8");
#endif
}

#ifdef _WIN32
bool process_gone(std::uint32_t pid) {
  // A snapshot that cannot be taken counts as "not gone", so the caller's polling loop tries again
  // instead of passing early.
  Result<std::vector<platform::ProcessSnapshotEntry>> snapshot = platform::take_process_snapshot();
  if (!snapshot.ok()) return false;
  for (const platform::ProcessSnapshotEntry& entry : *snapshot) {
    if (entry.pid == pid) return false;
  }
  return true;
}
#else
// Gone, or a zombie that nobody has waited for yet.
bool process_gone(std::uint32_t pid) {
  // Signal 0 only tests whether the pid exists. After that, the state letter in /proc/<pid>/stat
  // sits two characters past the last ')'. rfind is used because the command name inside the
  // parentheses may itself contain ')'. An unreadable file gives empty text with no ')' and counts
  // as gone; state 'Z' means a zombie.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  return paren == std::string::npos || (paren + 2 < text.size() && text[paren + 2] == 'Z');
}
#endif

TEST_F(ReportingChildTest, SilentChildTimesOutAndIsTerminated) {
  // The file name carries this test's process id, so concurrent test runs use different files.
  const fs::path pid_file = fs::temp_directory_path() /
                            ("tandel-silent-" + std::to_string(platform::current_process_id()));
  const auto begin = std::chrono::steady_clock::now();
  // The 1500 ms timeout replaces kProxyStartTimeout so the test stays short. The elapsed-time
  // check then proves that the call waited out the whole timeout.
  EXPECT_EQ(failure(start({"sleep-pid", pid_file.string()}, std::chrono::milliseconds(1500))),
            "proxy startup failed: proxy startup timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
  std::uint32_t pid = 0;
  std::ifstream(pid_file) >> pid;  // closed at once: Windows deletes no open file
  // A pid of 0 means the helper never wrote its file, so there is nothing to check.
  ASSERT_NE(pid, 0u);
  bool gone = false;
  // Termination need not have finished when start returns, so this polls up to 100 times at 20 ms,
  // about two seconds in all.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = process_gone(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  fs::remove(pid_file);
}

// Dropping the sender must wake a waiting receive_for with no value long before its 5 s limit
// (under 4 s is checked). Dropping the receiver must let a later send return quietly.
TEST(ReaderChannel, ClosedSenderEndsTheWaitAndLateMessagesAreDropped) {
  {
    auto [sender, receiver] = make_reader_channel();
    { ReaderSender gone = std::move(sender); }
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(receiver.receive_for(std::chrono::seconds(5)).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
  }
  auto [sender, receiver] = make_reader_channel();
  { ReaderReceiver gone = std::move(receiver); }
  sender.send(std::string("late"));  // nobody waits any more: dropped quietly
}

}  // namespace
}  // namespace tandel::sandbox::launcher
