/*
 * Tests the process launcher and its neighbouring file helpers by starting a helper program that
 * sits next to the test binary, then checking what it prints or how it ends. Each launch goes
 * through helper_spec, which fills a hand-quoted command line on Windows and a program path plus
 * argv elsewhere. Piped output is drained with read_all before wait, and lines_with picks out the
 * tagged lines ("arg:", "cwd:", "env:") that the helper prints. The last tests cover the UTF-16
 * environment block, private folders and files, and replace_file.
 */
#include "platform/process.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <absl/base/config.h>
#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tandel::platform {
namespace {

namespace fs = std::filesystem;

// The helper program sits next to this test binary.
std::string helper_path() {
  // EXPECT_TRUE rather than ASSERT_TRUE, since the ASSERT macros can only be used in functions
  // returning void.
  auto self = current_executable_path();
  EXPECT_TRUE(self.ok());
#ifdef _WIN32
  return (fs::path(*self).parent_path() / "process_test_child.exe").string();
#else
  return (fs::path(*self).parent_path() / "process_test_child").string();
#endif
}

// A launch that runs the helper with `args`; the Windows command line is
// quoted by hand here (the launcher's own quoting is tested with it).
ProcessSpec helper_spec(const std::vector<std::string>& args, const std::string& quoted_args) {
  ProcessSpec launch;
  const std::string helper = helper_path();
#ifdef _WIN32
  (void)args;
  // The helper path is quoted so that spaces in it keep it one argument; `args` is unused on this
  // branch.
  launch.command_line = "\"" + helper + "\" " + quoted_args;
#else
  (void)quoted_args;
  // argv[0] is the helper path itself, followed by `args` in order.
  launch.program = helper;
  launch.argv = {helper};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
#endif
  return launch;
}

// Reads until a read returns 0 bytes (every writer has closed the pipe) or fails; a failure is
// recorded and ends the loop with what was gathered so far.
std::string read_all(PipeReader& reader) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = reader.read(buf, sizeof buf);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Example: "arg:a\ncwd:/x" with prefix "arg:" gives {"a"}. A last line without '\n' still counts,
// and pos = size + 1 ends the loop after it.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    pos = end + 1;
  }
  return out;
}

TEST(Process, ChildSeesItsArgumentsEnvironmentAndWorkingDirectory) {
  const fs::path dir =
      fs::temp_directory_path() / ("tandel-process-" + std::to_string(current_process_id()));
  fs::create_directories(dir);
  // The quoted Windows form mirrors the argv list: the empty argument becomes "", the inner quote
  // becomes \", and the trailing backslash stays bare because no quote follows it.
  ProcessSpec launch = helper_spec({"dump", "two words", "quote\"inside", "", "tail\\"},
                                   "dump \"two words\" \"quote\\\"inside\" \"\" tail\\");
  // Deliberately unsorted, with an empty value and a non-ASCII UTF-8 value, each of which the
  // child must report unchanged.
  launch.environment =
      std::vector<std::string>{"ZED=last", "ALPHA=two words", "EMPTY=", "UNI=\xc3\xa9\xe2\x82\xac"};
  launch.working_directory = dir.string();
  launch.stdout_stream = ChildStream::kPipe;
  auto child = start_process(launch);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto out = child->take_stdout();
  ASSERT_TRUE(out.has_value());
  // The reader is handed out only once.
  EXPECT_FALSE(child->take_stdout().has_value());
  // Reading to the end before wait keeps a child whose output fills the pipe from blocking while
  // the test waits on it.
  const std::string text = read_all(*out);
  auto code = child->wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(lines_with(text, "arg:"),
            (std::vector<std::string>{"dump", "two words", "quote\"inside", "", "tail\\"}));
  const std::vector<std::string> cwd = lines_with(text, "cwd:");
  ASSERT_EQ(cwd.size(), 1u);
  // Compared with equivalent rather than by text, since the child may report the folder under a
  // different spelling, for instance through a link.
  EXPECT_TRUE(fs::equivalent(cwd[0], dir)) << cwd[0];
  const std::vector<std::string> env = lines_with(text, "env:");
  for (const char* entry : {"ZED=last", "ALPHA=two words", "EMPTY=", "UNI=\xc3\xa9\xe2\x82\xac"}) {
    EXPECT_NE(std::find(env.begin(), env.end(), entry), env.end()) << entry << "\n" << text;
  }
  // A given environment replaces the launcher's own rather than being added to it, so no PATH
  // entry may appear.
  EXPECT_EQ(std::find_if(env.begin(), env.end(),
                         [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }),
            env.end())
      << "the launcher's own variables must not leak into a given environment";
  fs::remove_all(dir);
}

TEST(Process, ExitCodesComeBackWhole) {
#ifdef _WIN32
  // Windows exit codes keep all 32 bits, so codes above 255 and one with the top bit set are
  // included. A POSIX wait status keeps only the low 8 bits, so 255 is the largest code tested
  // there.
  const std::vector<std::uint32_t> codes = {0, 3, 255, 256, 3221225477u};
#else
  const std::vector<std::uint32_t> codes = {0, 3, 255};
#endif
  for (std::uint32_t want : codes) {
    ProcessSpec launch =
        helper_spec({"exit", std::to_string(want)}, "exit " + std::to_string(want));
    auto child = start_process(launch);
    ASSERT_TRUE(child.ok()) << child.error().message();
    auto code = child->wait();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, want);
  }
}

TEST(Process, StartFailureNamesTheCallAndCode) {
  ProcessSpec launch;
#ifdef _WIN32
  launch.command_line = "\"C:\\no\\such\\program.exe\" x";
  const std::string prefix = "CreateProcessW failed: ";
#else
  launch.program = "/no/such/program";
  launch.argv = {"/no/such/program"};
  const std::string prefix = "posix_spawn failed: ";
#endif
  auto child = start_process(launch);
  ASSERT_FALSE(child.ok());
  // The message starts with the failing call's name, and root_cause carries the system's code.
  EXPECT_EQ(child.error().message().rfind(prefix, 0), 0u) << child.error().message();
  EXPECT_FALSE(child.error().root_cause().empty());

  ProcessSpec bad_cwd = helper_spec({"exit", "0"}, "exit 0");
  // A missing working directory must also make the start fail.
  bad_cwd.working_directory = "/no/such/folder/at/all";
  EXPECT_FALSE(start_process(bad_cwd).ok());
}

TEST(Process, PipeDeliversOutputThenEnd) {
  // The text has a newline inside one argument and no trailing newline, so the exact bytes read
  // show that nothing was added or translated.
  ProcessSpec launch = helper_spec({"print", "OK 1 2\nmore"}, "print \"OK 1 2\nmore\"");
  launch.stdout_stream = ChildStream::kPipe;
  // Standard input and error go to the null device, so the pipe is the only stream involved.
  launch.stdin_stream = ChildStream::kNull;
  launch.stderr_stream = ChildStream::kNull;
  auto child = start_process(launch);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto out = child->take_stdout();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(read_all(*out), "OK 1 2\nmore");
  EXPECT_EQ(*child->wait(), 0u);
}

TEST(Process, TerminateEndsASleepingChild) {
  ProcessSpec launch = helper_spec({"sleep"}, "sleep");
  launch.stdout_stream = ChildStream::kPipe;
  auto child = start_process(launch);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto out = child->take_stdout();
  // Terminated before anything is read: the read then ends with no bytes instead of blocking on
  // the sleeping child.
  child->terminate();
  // The pipe's writer is gone with the child.
  EXPECT_EQ(read_all(*out), "");
  child->terminate();  // a second time is harmless
}

bool process_gone(std::uint32_t pid) {
#ifdef _WIN32
  // If the process cannot be opened it counts as gone; otherwise a wait with a zero timeout tells
  // whether it has ended.
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
#else
  // Gone, or a zombie waiting for a parent that does not reap.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  std::string stat;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buf[512];
    stat.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  // The state letter follows ") " after the command name, which is searched for from the right
  // because the name itself may contain ')'. Example: "1234 (sleep) Z ..." has paren 11, so
  // stat[13] is 'Z'. An unreadable stat counts as gone.
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
#endif
}

TEST(Process, TiedChildEndsWithItsParent) {
  ProcessSpec launch = helper_spec({"tied"}, "tied");
  launch.stdout_stream = ChildStream::kPipe;
  auto parent = start_process(launch);
  ASSERT_TRUE(parent.ok()) << parent.error().message();
  auto out = parent->take_stdout();
  std::string line;
  char c;
  // Read one byte at a time up to the newline: the helper keeps the pipe open while it sleeps, so
  // reading for more would block.
  while (line.find('\n') == std::string::npos) {
    auto n = out->read(&c, 1);
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(*n, 1u) << "the helper ended before it reported its child";
    line.push_back(c);
  }
  // The helper prints the id of its tied copy, the grandchild, which must still be running at this
  // point.
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(line));
  EXPECT_FALSE(process_gone(grandchild));
  parent->terminate();
  (void)parent->wait();
  bool gone = false;
  // Polls up to 100 times at 50 ms, about 5 seconds, because the grandchild may end a little after
  // its parent.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = process_gone(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the tied child outlived its parent";
}

#ifndef _WIN32
TEST(Process, OnlyTheStandardStreamsAreInherited) {
  // Opened without close-on-exec on purpose: posix_spawn still must not pass it on.
  const int fd = ::open("/dev/null", O_RDONLY);
  // At least 3, so the descriptor is none of the standard streams.
  ASSERT_GE(fd, 3);
  // Both values of kill_with_parent are tried; the helper exits 3 when the descriptor is closed in
  // the child.
  for (bool tied : {false, true}) {
    ProcessSpec launch = helper_spec({"fd", std::to_string(fd)}, "");
    launch.kill_with_parent = tied;
    auto child = start_process(launch);
    ASSERT_TRUE(child.ok()) << child.error().message();
    EXPECT_EQ(*child->wait(), 3u) << "descriptor " << fd << " reached the child, tied=" << tied;
  }
  ::close(fd);
}

TEST(Process, ClosedStandardStreamIsAnError) {
  // Descriptor 0 is closed only around the start call and restored before any assertion, so a
  // failing check cannot leave this process without standard input.
  const int saved = ::dup(0);
  ::close(0);
  auto child = start_process(helper_spec({"exit", "0"}, ""));
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(), "fcntl failed: " + std::to_string(EBADF));
}
#endif

TEST(Process, EnvironmentBlockLayout) {
  // Each entry is UTF-16 ending in a NUL, followed by one more NUL; an empty list gives a single
  // NUL. Example: "A=1\0" is 4 units, "B=" plus é plus the surrogate pair for the emoji plus NUL
  // is 6, and the final NUL makes 11. The explicit lengths are needed because the literals contain
  // NULs.
  EXPECT_EQ(environment_block({}), std::u16string(1, u'\0'));
  EXPECT_EQ(environment_block({"A=1", "B=\xc3\xa9\xf0\x9f\x98\x80"}),
            std::u16string(u"A=1\0B=\u00e9\U0001F600\0\0", 11));
  // An invalid UTF-8 byte becomes U+FFFD.
  EXPECT_EQ(environment_block({"X=\xff"}), std::u16string(u"X=\uFFFD\0\0", 5));
}

TEST(Process, ProfileFolderAndOwnPathExist) {
  auto home = user_profile_folder();
  ASSERT_TRUE(home.ok()) << home.error().message();
  EXPECT_FALSE(home->empty());
  auto self = current_executable_path();
  ASSERT_TRUE(self.ok());
  EXPECT_TRUE(fs::exists(*self)) << *self;
}

TEST(Process, PrivateFoldersAndFiles) {
  const fs::path dir =
      fs::temp_directory_path() / ("tandel-files-" + std::to_string(current_process_id()));
  fs::remove_all(dir);
  const fs::path folder = dir / "private";
#ifndef _WIN32
  // A umask of 0 means the folder's mode comes from ensure_private_folder alone, which must give
  // the owner full access and nobody else any.
  const mode_t old_umask = ::umask(0);
#endif
  // Created with its parent; then the same folder passes the check.
  ASSERT_TRUE(ensure_private_folder(folder.string()).ok());
  ASSERT_TRUE(ensure_private_folder(folder.string()).ok());
#ifndef _WIN32
  ::umask(old_umask);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // A folder that group or others can write is refused, with the message checked here.
  for (const fs::perms open : {fs::perms::group_write, fs::perms::others_write}) {
    fs::permissions(folder, fs::perms::owner_all | open);
    auto refused = ensure_private_folder(folder.string());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), folder.string() + " can be written by other users");
  }
  fs::permissions(folder, fs::perms::owner_all);
#endif
  { std::ofstream(dir / "file") << "x"; }
  // A regular file standing where the folder should be is refused.
  EXPECT_FALSE(ensure_private_folder((dir / "file").string()).ok());

  const std::string log = (folder / "log").string();
  ASSERT_TRUE(append_to_private_file(log, "one\n").ok());
  ASSERT_TRUE(append_to_private_file(log, "two\n").ok());
  // 8 bytes: "one\n" plus "two\n", appended rather than overwritten.
  EXPECT_EQ(fs::file_size(log), 8u);
  EXPECT_FALSE(is_symbolic_link(log));
  EXPECT_FALSE(is_symbolic_link((folder / "missing").string()));
#ifndef _WIN32
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A link in the log's place is not written through.
  fs::create_symlink(dir / "file", folder / "link");
  EXPECT_TRUE(is_symbolic_link((folder / "link").string()));
  EXPECT_FALSE(append_to_private_file((folder / "link").string(), "x").ok());
  EXPECT_EQ(fs::file_size(dir / "file"), 1u);
#endif
  // Appending fails when the parent folder is missing or when the target is a folder.
  EXPECT_FALSE(append_to_private_file((dir / "missing" / "log").string(), "x").ok());
  EXPECT_FALSE(append_to_private_file(folder.string(), "x").ok());

  const std::string shim = (folder / "shim").string();
  const std::string temp = (folder / ".shim.tmp").string();
  // The second call overwrites the first; the temporary file must be gone afterwards, and with the
  // last argument true the result has mode 0755.
  ASSERT_TRUE(replace_file(shim, temp, "first", true).ok());
  ASSERT_TRUE(replace_file(shim, temp, "second", true).ok());
  EXPECT_EQ(read_file(shim).value(), "second");
  EXPECT_FALSE(fs::exists(temp));
#ifndef _WIN32
  EXPECT_EQ(fs::status(shim).permissions() & fs::perms::all, fs::perms(0755));
#endif
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tandel::platform
