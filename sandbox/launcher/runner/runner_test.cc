/*
 * Exercises run_sandboxed_command and resolve_program against real processes and real files. Each
 * test gets a fresh temporary root holding a non-ASCII home folder, which the fixture returns as
 * the launcher's profile folder, and a work folder used as every run's working directory. The
 * helper program process_test_child sits beside the test executable. It either exits with a given
 * code or dumps its arguments, folder and environment to a file, and the tests read that dump and
 * the command log written under the home folder. The launcher environment is copied from the test
 * process once per fixture and then edited, while SBX_DEBUG is set on the test process itself and
 * cleared when the fixture ends.
 */
#include "sandbox/launcher/runner/runner.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tandel::sandbox::runner {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  return platform::read_file(platform::path_text(path)).value();
}

// A program file's name ending, and the call whose failure a start failure
// names.
#ifdef _WIN32
constexpr const char* kProgramSuffix = ".exe";
// The text every start failure's message begins with; the tests compare prefixes, or whole
// messages when the error number is known too.
constexpr const char* kStartCall = "CreateProcessW failed: ";
// The proxy variable's name as it appears in the helper's environment dump on this system.
constexpr const char* kSocksProxySpelling = "SOCKS5_PROXY";
#else
constexpr const char* kProgramSuffix = "";
constexpr const char* kStartCall = "posix_spawn failed: ";
constexpr const char* kSocksProxySpelling = "socks5_proxy";
#endif

// On, SBX_DEBUG is present with an empty value; off, it is removed. On Windows a null value
// deletes the variable. This changes the test process's own environment, so the destructor turns
// it off again before later tests run.
void set_debug(bool on) {
#ifdef _WIN32
  SetEnvironmentVariableA("SBX_DEBUG", on ? "" : nullptr);
#else
  if (on) {
    setenv("SBX_DEBUG", "", 1);
  } else {
    unsetenv("SBX_DEBUG");
  }
#endif
}

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    // The static counter keeps roots apart between fixtures of one process, and the process id
    // keeps them apart between test processes running at once.
    static int counter = 0;
    root_ = fs::temp_directory_path() /
            ("tandel-run-" + std::to_string(platform::current_process_id()) + "-" +
             std::to_string(counter++));
    // Clears anything left under the same name by an earlier run before the folders are made
    // again; creating home_dir also creates root_ itself.
    fs::remove_all(root_);
    fs::create_directories(home_dir());
    fs::create_directories(root_ / "work");
    launcher_ = current_launcher_environment();
    const std::string home = platform::path_text(home_dir());
    // Every run's log and deny shims then land under the temporary home rather than the real
    // profile.
    launcher_.profile_folder = [home]() -> Result<std::string> { return home; };
    auto self = platform::current_executable_path();
    // The helper is built next to this test binary, so its path is taken from the running
    // executable's folder.
    helper_ = (fs::path(*self).parent_path() / ("process_test_child" + std::string(kProgramSuffix)))
                  .string();
  }
  ~RunnerTest() override {
    set_debug(false);
    fs::remove_all(root_);
  }

  // Every run uses root/work as its folder. kProxy runs get ports 40001 and 40002, which the dump
  // test expects to see in the proxy URLs.
  Result<std::uint32_t> run(std::vector<std::string> command,
                            NetworkMode mode = NetworkMode::kDirect, bool preflight = false) {
    RunRequest request;
    request.working_directory = (root_ / "work").string();
    request.command = std::move(command);
    request.preflight_only = preflight;
    request.mode = mode;
    if (mode == NetworkMode::kProxy) request.proxy_ports = ProxyPorts{40001, 40002};
    return run_sandboxed_command(request, launcher_);
  }

  // The launcher's PATH, in place of the one it has in any letter case.
  void set_launcher_path(const std::string& value) {
    // The name is the text before the first '=' found from position 1 on, upper-cased. An entry
    // that begins with '=' keeps that sign in its name and so is never taken for PATH, and an
    // entry without '=' is compared whole.
    std::erase_if(launcher_.entries, [](const std::string& entry) {
      std::string name = entry.substr(0, entry.find('=', 1));
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return name == "PATH";
    });
    launcher_.entries.push_back("PATH=" + value);
  }

  // Not ASCII, as a Windows profile named after its user may be: the
  // launcher's UTF-8 texts must reach the system as the same name.
  fs::path home_dir() const { return root_ / platform::fs_path("h\xC3\xB3me"); }

  // The command log as the runner writes it under the profile folder.
  std::string log() const {
    return read(home_dir() / ".tandel-sandbox" / "sandbox_commands.vorn.log");
  }

  fs::path root_;
  std::string helper_;
  LauncherEnvironment launcher_;
};

// Exit codes pass through unchanged, and a preflight returns 0 and logs only its START line. On
// Windows a code above the signed 32-bit range is returned whole, but the log shows it signed:
// 3221225477 − 4294967296 = −1073741819.
TEST_F(RunnerTest, ExitCodesAndTheCommandLog) {
  auto ok = run({helper_, "exit", "0"});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, 0u);
  EXPECT_EQ(*run({helper_, "exit", "3"}), 3u);
  EXPECT_EQ(*run({helper_, "exit", "9"}, NetworkMode::kDeny, true), 0u);
  std::string want = "START: " + helper_ + " exit 0\nSUCCESS: " + helper_ + " exit 0\n" +
                     "START: " + helper_ + " exit 3\nFAILURE: " + helper_ +
                     " exit 3 (exit code 3)\n" + "START: " + helper_ + " exit 9\n";
#ifdef _WIN32
  EXPECT_EQ(*run({helper_, "exit", "3221225477"}), 3221225477u);
  want += "START: " + helper_ + " exit 3221225477\nFAILURE: " + helper_ +
          " exit 3221225477 (exit code -1073741819)\n";
#endif
  EXPECT_EQ(log(), want);
}

// Arguments carrying line breaks are escaped in the log, so the whole run stays one START line and
// the would-be SUCCESS, FAILURE and DEBUG prefixes stay inside it. On POSIX the log file must be
// readable and writable by its owner alone.
TEST_F(RunnerTest, ControlCharactersCannotForgeLogLines) {
  EXPECT_EQ(*run({helper_, "exit", "0\nSUCCESS: forged",
                  "\xc2\x85"
                  "FAILURE: x\xe2\x80\xa8"
                  "DEBUG: y"},
                 NetworkMode::kDirect, true),
            0u);
  EXPECT_EQ(log(),
            "START: " + helper_ + " exit 0\\x0aSUCCESS: forged \\u0085FAILURE: x\\u2028DEBUG: y\n");
#ifndef _WIN32
  EXPECT_EQ(fs::status(home_dir() / ".tandel-sandbox" / "sandbox_commands.vorn.log").permissions() &
                fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// The empty last argument must arrive as its own empty "arg:" line, and "two words" must arrive as
// one argument. PATH must begin with the shim folder under the home folder.
TEST_F(RunnerTest, CommandSeesItsEnvironmentAndFolder) {
  const std::string dump = (root_ / "dump.txt").string();
  auto code = run({helper_, "dump-to", dump, "two words", ""}, NetworkMode::kProxy);
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 0u);
  const std::string text = read(dump);
  EXPECT_NE(text.find("arg:dump-to\narg:" + dump + "\narg:two words\narg:\ncwd:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nenv:HTTP_PROXY=http://127.0.0.1:40001\n"), std::string::npos) << text;
  // Windows takes socks5_proxy for SOCKS5_PROXY, which is set first.
  EXPECT_NE(text.find(std::string("\nenv:") + kSocksProxySpelling + "=socks5://127.0.0.1:40002\n"),
            std::string::npos)
      << text;
  const std::string shims = platform::path_text(home_dir() / ".sbx-denybin");
  EXPECT_NE(text.find("\nenv:PATH=" + shims), std::string::npos) << text;
  // The cwd line runs to the next newline. It is compared with fs::equivalent because the folder's
  // spelling in the dump may differ from root_/work.
  const std::size_t cwd = text.find("cwd:") + 4;
  EXPECT_TRUE(fs::equivalent(text.substr(cwd, text.find('\n', cwd) - cwd), root_ / "work"));
}

// With kDeny a bare "ssh" reaches the shim, which exits 1, and the run is logged as a failure. On
// Windows an argument with '&' makes the run fail with the cmd.exe refusal.
TEST_F(RunnerTest, BareNamesMeetTheShimsOfTheChildPath) {
  // "ssh" is found in the child's PATH, whose first folder holds the shim.
  auto code = run({"ssh", "example.invalid"}, NetworkMode::kDeny);
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 1u);
  EXPECT_NE(log().find("FAILURE: ssh example.invalid (exit code 1)"), std::string::npos) << log();
#ifdef _WIN32
  auto refused = run({"ssh", "host&calc"}, NetworkMode::kDeny);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("not safely quotable for cmd.exe"), std::string::npos)
      << refused.error().message();
#endif
}

#ifdef _WIN32
// Program names ending in dots or spaces must still be caught as batch files. The cases cover a
// name found through PATH in either case, an absolute name in the work folder, and the shim
// reached under kDeny.
TEST_F(RunnerTest, BatchFilesNamedWithTrailingDotsOrSpacesAreRefusedToo) {
  fs::create_directories(root_ / "bin");
  { std::ofstream(root_ / "bin" / "tool.cmd") << "@echo off\r\nexit /b 0\r\n"; }
  { std::ofstream(root_ / "work" / "t.bat") << "@echo off\r\nexit /b 0\r\n"; }
  // Only root/bin is on the launcher's PATH, so "tool.cmd." can only resolve to the file written
  // there.
  set_launcher_path(platform::path_text(root_ / "bin"));
  const std::string in_work = (root_ / "work" / "t.bat").string();
  for (const std::string& program :
       {std::string("tool.cmd."), std::string("TOOL.CMD ."), in_work + ".", in_work + " "}) {
    auto refused = run({program, "x&echo,INJECTED"});
    ASSERT_FALSE(refused.ok()) << program;
    EXPECT_NE(refused.error().message().find("not safely quotable for cmd.exe"), std::string::npos)
        << program << ": " << refused.error().message();
  }
  auto shim = run({"ssh.bat.", "host&calc"}, NetworkMode::kDeny);
  ASSERT_FALSE(shim.ok());
  EXPECT_NE(shim.error().message().find("not safely quotable for cmd.exe"), std::string::npos)
      << shim.error().message();
}
#endif

// The helper is copied into the work folder and also sits beside the test executable, but PATH
// names only a folder that is never created. Both bare names must therefore fail with exactly the
// start-failure message for error 2.
TEST_F(RunnerTest, BareNamesAreLookedUpOnlyInThePathUnderTheCommandsFolder) {
  const std::string exe = kProgramSuffix;
  const std::string call = std::string(kStartCall) + "2";
  // In the working directory, and beside the launcher (the helper), but not
  // on PATH: not found.
  fs::copy_file(helper_, root_ / "work" / ("only-here" + exe));
  set_launcher_path(platform::path_text(root_ / "home"));
  for (const char* name : {"only-here", "process_test_child"}) {
    auto code = run({name, "exit", "7"});
    ASSERT_FALSE(code.ok()) << name << " ran with " << *code;
    EXPECT_EQ(code.error().message(), call);
  }
  // A relative PATH entry names a folder under the command's working
  // directory, not the launcher's.
  fs::create_directories(root_ / "work" / "rel-bin");
  fs::copy_file(helper_, root_ / "work" / "rel-bin" / ("tool" + exe));
  // The relative PATH entry "rel-bin" is found under root/work, the command's folder, and the
  // copied helper's exit code 7 comes back.
  set_launcher_path("rel-bin");
  auto code = run({"tool", "exit", "7"});
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 7u);
}

// Windows' PATH entries as cmd.exe reads them: quotes taken off, a ";"
// between them part of the folder; elsewhere a quote is part of the name.
TEST_F(RunnerTest, QuotedPathEntriesAreFolders) {
  // Each folder gets a one-byte qtool.exe. resolve_program only locates the file, so its content
  // never matters.
  for (const char* folder : {"sp ace;x", "later"}) {
    fs::create_directories(root_ / folder);
    std::ofstream(root_ / folder / "qtool.exe") << "x";
  }
  const std::string quoted = "\"" + platform::path_text(root_ / "sp ace;x") + "\"";
  const std::string later = platform::path_text(root_ / "later");
  // Windows rules are applied on every host: the quoted first entry, with its ';', is one folder,
  // and qtool gains .exe from PATHEXT.
  const ChildEnvironment env = {{"PATH", quoted + ";" + later}, {"PATHEXT", ".com;.exe"}};
  const std::string work = platform::path_text(root_ / "work");
  EXPECT_EQ(resolve_program("qtool", env, windows_constants(), work),
            platform::path_text(root_ / "sp ace;x" / "qtool.exe"));
#ifndef _WIN32
  // With POSIX rules the quoted entry names a folder whose name includes the quotes, which does
  // not exist, so the unquoted second entry supplies the match.
  const ChildEnvironment posix = {{"PATH", "\"" + later + "\":" + later}};
  // The file is made executable before the POSIX lookup is checked.
  fs::permissions(root_ / "later" / "qtool.exe", fs::perms::owner_all);
  EXPECT_EQ(resolve_program("qtool.exe", posix, posix_constants(), work),
            platform::path_text(root_ / "later" / "qtool.exe"));
#endif
}

// A name with a relative folder names a program under the command's working
// directory, whatever the launcher's own current folder is.
TEST_F(RunnerTest, RelativeNamesAreTakenFromTheCommandsFolder) {
  const std::string exe = kProgramSuffix;
  const std::string call = kStartCall;
  fs::create_directories(root_ / "work" / "sub");
  fs::copy_file(helper_, root_ / "work" / "sub" / ("tool" + exe));
  // The second name goes out of sub and back in, and must still reach the same file under
  // root/work.
  std::vector<std::string> names = {"sub/tool" + exe, "./sub/../sub/tool" + exe};
#ifdef _WIN32
  names.push_back("sub\\tool");  // PATHEXT's extensions, as for a bare name
#endif
  for (const std::string& name : names) {
    auto code = run({name, "exit", "7"});
    ASSERT_TRUE(code.ok()) << name << ": " << code.error().message();
    EXPECT_EQ(*code, 7u) << name;
  }
  // A missing relative name still resolves to a path under the work folder, so the run fails when
  // it starts; only the message's prefix is checked.
  auto missing = run({"sub/missing" + exe, "exit", "7"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind(call, 0), 0u) << missing.error().message();
}

// With debug on, a failed start logs its START line and a DEBUG line naming the failed call and
// the flags, but never an outcome line.
TEST_F(RunnerTest, StartFailureIsReportedAndLogged) {
  set_debug(true);
  auto code = run({(root_ / "missing-program").string(), "x"});
  ASSERT_FALSE(code.ok());
  const std::string call = kStartCall;
  EXPECT_EQ(code.error().message().rfind(call, 0), 0u) << code.error().message();
  const std::string text = log();
  EXPECT_EQ(text.rfind("START: ", 0), 0u);
  EXPECT_NE(text.find("DEBUG: " + call), std::string::npos) << text;
  EXPECT_NE(text.find("| si_flags=256"), std::string::npos) << text;
  EXPECT_EQ(text.find("SUCCESS"), std::string::npos);
  EXPECT_EQ(text.find("FAILURE"), std::string::npos);
}

// A file where the log folder belongs stops the run before anything is logged. A folder where the
// log file belongs only costs the log lines: the command still runs and returns 4.
TEST_F(RunnerTest, LogFolderProblems) {
  // The log folder's place is taken by a file: the run fails before any line.
  { std::ofstream(home_dir() / ".tandel-sandbox") << "x"; }
  EXPECT_FALSE(run({helper_, "exit", "0"}).ok());
  fs::remove(home_dir() / ".tandel-sandbox");
  // The log file's place is taken by a folder: the run goes on without lines.
  fs::create_directories(home_dir() / ".tandel-sandbox" / "sandbox_commands.vorn.log");
  EXPECT_EQ(*run({helper_, "exit", "4"}), 4u);
  // A profile folder that cannot be found fails the run before anything starts, so "." as the
  // working directory is never used.
  LauncherEnvironment homeless = launcher_;
  homeless.profile_folder = []() -> Result<std::string> { return Error("none"); };
  RunRequest request;
  request.working_directory = ".";
  request.command = {helper_, "exit", "0"};
  auto code = run_sandboxed_command(request, homeless);
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().message(), "Could not determine home directory");
}

}  // namespace
}  // namespace tandel::sandbox::runner
