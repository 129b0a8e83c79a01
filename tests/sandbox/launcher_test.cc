// End-to-end tests of tandelsandbox's command mode: the built launcher run
// under a clean environment with a temporary home, a policy file, and
// commands that report what they see.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tests/sandbox/sandbox_support.h"

namespace sandbox_test {
namespace {

namespace fs = std::filesystem;

// Wraps `text` in single quotes so the shell passes paths and arguments through literally, spaces
// and `$` included. Each embedded quote becomes `'\''`: close the quote, add an escaped quote,
// reopen. For example, it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// The outcome of one launcher run. `status` stays -1 until `run` fills it with the shell's `$?`.
// `out` and `err` hold the contents of the files the launcher's standard output and error were
// sent to.
struct LauncherRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets a fresh temporary folder holding home and work folders. Runs pass `home()` as
// HOME, so the profile folders the launcher creates there (`.tandel-sandbox`, `.sbx-denybin`)
// belong to this test alone.
class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() {
    fs::create_directories(home());
    fs::create_directories(work());
  }

  std::string home() const { return dir_.path() + "/home"; }
  std::string work() const { return dir_.path() + "/work"; }
  std::string policy_path() const { return dir_.path() + "/policy.json"; }
  // The command log where the launcher appends START, SUCCESS and FAILURE lines, as the tests
  // below read it.
  std::string log_path() const { return home() + "/.tandel-sandbox/sandbox_commands.vorn.log"; }

  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next run. Tests rewrite the policy before most runs because a run that read it deletes it.
  void write_policy(const std::string& json) const { std::ofstream(policy_path()) << json; }

  // Runs the launcher with `args` under an environment that holds only HOME,
  // PATH and `extra`, in the work folder. Standard input is the null device
  // and the output streams go to files, unless `streams` (shell redirections)
  // says otherwise.
  LauncherRun run(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra = {},
                  const std::string& streams = "") const {
    // `shell_prefix_` comes first so that, for example, a umask set there applies to the launcher.
    // `env -i` empties the environment, so only HOME, PATH and `extra` reach the launcher. `extra`
    // follows HOME, so a HOME in `extra` replaces the temporary home, as ProfileFolderShapes
    // relies on.
    std::string line = shell_prefix_ + "cd " + shell_quote(work()) +
                       " && env -i HOME=" + shell_quote(home()) + " PATH=/usr/bin:/bin";
    for (const auto& [name, value] : extra) line += " " + shell_quote(name + "=" + value);
    // `wrapper_` is left unquoted so it can hold several words, such as `timeout` followed by
    // `prlimit` with its options.
    line += " " + wrapper_ + " " + shell_quote(sandbox_path());
    for (const std::string& arg : args) line += " " + shell_quote(arg);
    const std::string out_path = dir_.path() + "/stdout.txt";
    const std::string err_path = dir_.path() + "/stderr.txt";
    // When `streams` is given, this run does not write stdout.txt or stderr.txt. `out` and `err`
    // then hold whatever those files already contain, not output of this run.
    line += streams.empty()
                ? " </dev/null >" + shell_quote(out_path) + " 2>" + shell_quote(err_path)
                : " " + streams;
    // The shell prints the exit status of the wrapped launcher as its only output, and `stoi`
    // parses it. If `timeout` ends the launcher, that status is the wrapper's rather than the
    // launcher's.
    line += "; echo $?";
    LauncherRun result;
    result.status = std::stoi(run_shell(line));
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
  }

  // The environment the command saw, as NAME=VALUE lines.
  std::map<std::string, std::string> run_env_dump(
      const std::string& policy, LauncherRun* out = nullptr,
      const std::map<std::string, std::string>& extra = {}) {
    // The command writes `env` into a file because its own standard output goes to the default
    // stdout file. Each line is split at its first '=', so values may themselves contain '='.
    // Lines without '=' are skipped. Callers index the map with `[]`, which yields an empty string
    // for a missing name.
    write_policy(policy);
    const std::string dump = dir_.path() + "/env.txt";
    LauncherRun r =
        run({"--policy", policy_path(), "--", "sh", "-c", "env > " + shell_quote(dump)}, extra);
    // EXPECT rather than ASSERT, so the parsed environment is still returned and checked when the
    // launcher fails.
    EXPECT_EQ(r.status, 0) << r.err;
    if (out) *out = r;
    std::map<std::string, std::string> env;
    std::ifstream in(dump);
    for (std::string line; std::getline(in, line);) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }

  TempDir dir_;
  // What runs the launcher: a bound on its time, and any other limits.
  std::string wrapper_ = "timeout 60";
  // Shell commands run first (for instance a umask).
  std::string shell_prefix_;
};

// A policy with no network policy, which gives the direct mode where no proxy variables are set.
constexpr const char* kInsecure = R"({"sandbox":{"type":"insecure_none"}})";

// Builds a workspace policy. `rest` is spliced in after the sandbox object and must begin with a
// comma. For example, `workspace(false, R"(,"networkPolicy":{})")` yields
// `{"sandbox":{"type":"workspace_readwrite","cwd":".","networkAccess":false},"networkPolicy":{}}`.
std::string workspace(bool network_access, const std::string& rest = "") {
  return R"({"sandbox":{"type":"workspace_readwrite","cwd":".","networkAccess":)" +
         std::string(network_access ? "true" : "false") + "}" + rest + "}";
}

// `network_policy` becomes the value of `networkPolicy`. `extra` adds further top-level fields and
// must start with a comma, as in `,"networkPolicyStrict":false`.
std::string with_network(const std::string& network_policy, const std::string& extra = "") {
  return R"({"sandbox":{"type":"insecure_none"},"networkPolicy":)" + network_policy + extra + "}";
}

// Checks three modes in turn. Direct mode keeps the caller's variables and sets no proxy. Deny
// mode points every proxy at a closed port, puts the shim folder first on PATH, and warns that the
// network policy is ignored. Proxy mode gives real loopback ports and a restore line.
TEST_F(LauncherTest, EachNetworkModeShapesTheEnvironment) {
  std::map<std::string, std::string> direct = run_env_dump(kInsecure, nullptr, {{"PAGER", "less"}});
  EXPECT_EQ(direct["PATH"], "/usr/bin:/bin");
  EXPECT_EQ(direct["PAGER"], "less");
  EXPECT_EQ(direct["GIT_PAGER"], "more");
  EXPECT_EQ(direct.count("SBX_NONET_ACTIVE"), 0u);
  EXPECT_EQ(direct.count("HTTP_PROXY"), 0u);
  EXPECT_FALSE(fs::exists(home() + "/.sbx-denybin"));

  LauncherRun deny_run;
  std::map<std::string, std::string> deny =
      run_env_dump(workspace(false, R"(,"networkPolicy":{})"), &deny_run);
  EXPECT_EQ(deny["SBX_NONET_ACTIVE"], "1");
  EXPECT_EQ(deny["HTTP_PROXY"], "http://127.0.0.1:9");
  EXPECT_EQ(deny["NO_PROXY"], "localhost,127.0.0.1,::1");
  EXPECT_EQ(deny["GIT_SSH_COMMAND"], "false");
  EXPECT_EQ(deny["PATH"], home() + "/.sbx-denybin:/usr/bin:/bin");
  EXPECT_EQ(deny_run.err, "sandbox: network policy provided but network_access is false\n");
  EXPECT_EQ(read_file(home() + "/.sbx-denybin/ssh"), "#!/bin/sh\nexit 1\n");

  std::map<std::string, std::string> proxy = run_env_dump(with_network(R"({"default":"allow"})"));
  const std::string http = proxy["HTTP_PROXY"];
  EXPECT_EQ(http.rfind("http://127.0.0.1:", 0), 0u) << http;
  EXPECT_NE(http, "http://127.0.0.1:9");
  EXPECT_EQ(proxy["https_proxy"], http);
  EXPECT_EQ(proxy["SOCKS5_PROXY"].rfind("socks5://127.0.0.1:", 0), 0u);
  EXPECT_EQ(proxy["NO_PROXY"], "127.0.0.1,::1,localhost");
  EXPECT_EQ(proxy["GIT_ALLOW_PROTOCOLS"], "http,https");
  EXPECT_EQ(proxy.count("SBX_NONET_ACTIVE"), 0u);
  // `rfind(prefix, 0) == 0` is a prefix test: the restore variable must begin by exporting the
  // same HTTP_PROXY the command saw.
  EXPECT_EQ(
      proxy["__TANDEL_SANDBOX_ENV_RESTORE"].rfind("builtin export HTTP_PROXY='" + http + "'", 0),
      0u);
}

TEST_F(LauncherTest, ExitCodesCommandLogAndPolicyFile) {
  write_policy(kInsecure);
  // The command's exit status becomes the launcher's. The policy file is gone after each run that
  // read it.
  LauncherRun r = run({"--policy", policy_path(), "sh", "-c", "exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(fs::exists(policy_path())) << "the policy file is deleted after the run";

  write_policy(kInsecure);
  r = run({"--policy", policy_path(), "true"});
  EXPECT_EQ(r.status, 0);

  write_policy(kInsecure);
  // With `--preflight-only` the command is not run. The log later shows only its START line, and
  // the status is 0 even though the command is `false`.
  r = run({"--policy", policy_path(), "--preflight-only", "false", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(policy_path()));

  // With SBX_DEBUG (even empty) the policy file stays.
  write_policy(kInsecure);
  // 300 characters, so the log line exceeds the 200 characters the log keeps. "echo " plus 300 x's
  // is 305 characters, and the preview keeps "echo " plus 195 x's.
  const std::string long_arg(300, 'x');
  r = run({"--policy", policy_path(), "echo", long_arg}, {{"SBX_DEBUG", ""}});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(policy_path()));

  const std::string preview = ("echo " + long_arg).substr(0, 200);
  EXPECT_EQ(read_file(log_path()),
            "START: sh -c exit 3\nFAILURE: sh -c exit 3 (exit code 3)\n"
            "START: true\nSUCCESS: true\n"
            "START: false ignored\n"
            "START: " +
                preview + "\nSUCCESS: " + preview + "\n");
  // The command log must be private to its owner: mode 0600 whatever the umask.
  struct stat st {};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A policy file is deleted only when the launcher can tell that the name it was given still refers
// to the regular file it read. Links, standard input, and files replaced or re-linked during the
// run are left in place.
TEST_F(LauncherTest, OnlyThePolicyFileThatWasReadIsDeleted) {
  const std::string target = dir_.path() + "/target.json";
  const std::string link = dir_.path() + "/link.json";
  const std::string stdin_link = dir_.path() + "/stdin.json";
  const std::string other = dir_.path() + "/other.json";
  struct Case {
    std::string name;
    std::string policy;                  // what --policy names
    std::string command;                 // run by sh -c
    std::string streams;                 // for the launcher; empty: the defaults
    std::vector<std::string> remaining;  // what exists afterwards
    std::vector<std::string> gone;
  };
  const std::vector<Case> cases = {
      {"regular file", target, "true", "", {}, {target}},
      {"link to the file", link, "true", "", {link, target}, {}},
      {"link to standard input",
       stdin_link,
       "true",
       "<" + shell_quote(target),
       {stdin_link, target},
       {}},
      {"file replaced during the run",
       target,
       "rm " + shell_quote(target) + " && echo replaced > " + shell_quote(target),
       "",
       {target},
       {}},
      {"link put in its place during the run",
       target,
       "rm " + shell_quote(target) + " && ln -s " + shell_quote(other) + " " + shell_quote(target),
       "",
       {target, other},
       {}},
  };
  for (const Case& c : cases) {
    // Every case starts from the same files: `target` holding a valid policy, `other`, a link to
    // `target`, and a link to the reading process's standard input.
    for (const std::string& path : {target, link, stdin_link, other}) fs::remove(path);
    std::ofstream(target) << kInsecure;
    std::ofstream(other) << "other";
    fs::create_symlink(target, link);
    // The link is resolved inside the launcher, so it names the launcher's own standard input. The
    // stdin case redirects that input from `target`.
    fs::create_symlink("/proc/self/fd/0", stdin_link);
    std::string streams = c.streams;
    // Non-empty `streams` replace `run`'s default redirections entirely. Output and errors are
    // therefore sent to out.txt and err.txt here, and the failure message reads err.txt as well as
    // `r.err`.
    if (!streams.empty()) {
      streams += " >" + shell_quote(dir_.path() + "/out.txt") + " 2>" +
                 shell_quote(dir_.path() + "/err.txt");
    }
    LauncherRun r = run({"--policy", c.policy, "sh", "-c", c.command}, {}, streams);
    EXPECT_EQ(r.status, 0) << c.name << ": " << read_file(dir_.path() + "/err.txt") << r.err;
    for (const std::string& path : c.remaining) {
      // `symlink_status` does not follow links, so a link counts as present even when its target
      // is missing.
      EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << c.name << ": " << path << " is gone";
    }
    for (const std::string& path : c.gone) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.name << ": " << path << " stays";
    }
  }
  // In the last case `target` became a link to `other`. Deleting or writing through that link
  // would have changed `other`.
  EXPECT_EQ(read_file(other), "other");
  // Creating a device node needs root, so this part runs only as root.
  if (::geteuid() == 0) {
    // A device is never read as a policy, so never deleted.
    const std::string device = dir_.path() + "/null.json";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    LauncherRun r = run({"--policy", device, "true"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::exists(fs::symlink_status(device)));
  }
}

TEST_F(LauncherTest, LauncherErrors) {
  // Each launcher error exits with 1 and one "Error:" line. `--policy` after the command name is
  // read as an argument of the command, so the option counts as missing.
  LauncherRun r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No command specified to execute\n");
  r = run({"cmd", "--policy", "p.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: --policy is required\n");
  r = run({"--policy", dir_.path() + "/missing.json", "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Failed to read policy file " + dir_.path() + "/missing.json: ", 0),
            0u)
      << r.err;
  // The byte 0xff is not valid UTF-8. The message shows a replacement for it rather than the raw
  // byte.
  r = run({"--policy", dir_.path() + "/\xff.json", "true"});
  EXPECT_NE(r.err.find("/\xef\xbf\xbd.json: "), std::string::npos) << r.err;
  // The file's contents are not UTF-8 either, and the reader's error text is passed on.
  write_policy("\xff{}");
  r = run({"--policy", policy_path(), "true"});
  EXPECT_NE(r.err.find("stream did not contain valid UTF-8"), std::string::npos) << r.err;
  write_policy(R"({"sandbox":{}})");
  r = run({"--policy", policy_path(), "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Failed to parse policy file: missing field `type` at line 1", 0),
            0u)
      << r.err;
  EXPECT_TRUE(fs::exists(policy_path())) << "a policy that does not parse stays";
  // The system would read the folder up to the NUL: /tmp.
  write_policy(R"({"sandbox":{"type":"workspace_readwrite","cwd":"/tmp\u0000/etc"}})");
  const std::string ran = dir_.path() + "/ran";
  r = run({"--policy", policy_path(), "touch", ran});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Failed to parse policy file: invalid value: a path holding a NUL character, "
            "expected a path at line 1 column 63\n");
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_TRUE(fs::exists(policy_path()));
  // Control characters from the policy reach the terminal escaped.
  write_policy(R"({"sandbox":{"type":"\u001b[2J\u0007"}})");
  r = run({"--policy", policy_path(), "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unknown variant `\\x1b[2J\\x07`"), std::string::npos) << r.err;
  // With SBX_DEBUG=1 a debug line prints the working folder. It must escape the same way.
  write_policy(R"({"sandbox":{"type":"workspace_readwrite","cwd":"/no/\u001b]0;x\u0007"}})");
  r = run({"--policy", policy_path(), "true"}, {{"SBX_DEBUG", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cwd=/no/\\x1b]0;x\\x07"), std::string::npos) << r.err;
  write_policy(kInsecure);
  // A command that cannot be spawned still counts as a run that read its policy, so the file is
  // deleted.
  r = run({"--policy", policy_path(), "/no/such/program"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Failed to apply sandbox: posix_spawn failed: 2\n");
  EXPECT_FALSE(fs::exists(policy_path()));
  // 65536 is one past the largest port. Argument parsing rejects it with status 2, apart from the
  // status-1 errors above.
  EXPECT_EQ(run({"--forwarder-http-port", "65536", "x"}).status, 2);
  r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--preflight-only"), std::string::npos) << r.out;
  // The socket forwarder mode is refused with its own message and status 1.
  r = run({"--run-socket-forwarder", "--forwarder-socket", "s", "--forwarder-http-port", "8080"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error: Socket forwarder failed: Socket forwarder is only supported on Unix platforms\n");
}

TEST_F(LauncherTest, ClosedStandardStreamsReachTheCommandAsTheNullDevice) {
  // The decision log and the proxy child's pipe are opened before the command
  // starts; none of them may take a closed standard stream's number.
  const std::string decisions = dir_.path() + "/decisions.jsonl";
  write_policy(
      with_network(R"({"default":"allow","logging":{"decisionLogPath":")" + decisions + R"("}})"));
  const std::string seen = dir_.path() + "/seen.txt";
  // `$$` is the `sh` the launcher started, so readlink reports that shell's descriptors, not its
  // own. Closing all three streams for the launcher checks that the command still receives the
  // null device on 0, 1 and 2.
  LauncherRun r =
      run({"--policy", policy_path(), "sh", "-c",
           "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | cat > " + shell_quote(seen)},
          {}, "<&- >&- 2>&-");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(seen), "/dev/null\n/dev/null\n/dev/null\n");
}

// A decision log that is not a regular file is reported unavailable and the
// run goes on: opening a FIFO that no one reads must not wait.
TEST_F(LauncherTest, DecisionLogsThatAreNotFilesDoNotHoldTheRunUp) {
  // If opening the FIFO blocked, KILL ends the run after 20 seconds with a status other than 4, so
  // the test fails rather than hangs.
  wrapper_ = "timeout -s KILL 20";
  const std::string fifo = dir_.path() + "/fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir_.make_dir("folder.jsonl");
  // Two kinds of log (a FIFO and a folder) run under both sandbox types, four runs in all. Each
  // must pass through the command's status 4, warn once, and delete the policy.
  for (const std::string& log : {fifo, folder}) {
    for (const char* sandbox :
         {R"({"type":"insecure_none"})",
          R"({"type":"workspace_readwrite","cwd":".","networkAccess":false})"}) {
      write_policy(std::string(R"({"sandbox":)") + sandbox +
                   R"(,"networkPolicy":{"default":"allow","logging":{"decisionLogPath":")" + log +
                   R"("}}})");
      LauncherRun r = run({"--policy", policy_path(), "sh", "-c", "exit 4"});
      EXPECT_EQ(r.status, 4) << log << " " << sandbox << ": " << r.err;
      EXPECT_NE(r.err.find("sandbox: network decision log unavailable"), std::string::npos)
          << log << ": " << r.err;
      EXPECT_FALSE(fs::exists(policy_path())) << log;
    }
  }
}

TEST_F(LauncherTest, PolicyFilesAreRegularFilesOfBoundedSize) {
  const std::string fifo = dir_.path() + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir_.path() + "/folder.json";
  fs::create_directories(folder);
  const std::string large = dir_.path() + "/large.json";
  {
    // One byte over the limit, of white space after a valid document.
    std::ofstream out(large);
    // 16u << 20 is 16777216 bytes. The file holds the policy followed by spaces up to 16777217
    // bytes, one over the limit.
    out << kInsecure << std::string((16u << 20) + 1 - std::string(kInsecure).size(), ' ');
  }
  // `/dev/zero` is a device that never reaches end of file, so reading it unbounded would not
  // finish.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {folder, "Is a directory"},
      {large, "larger than 16777216 bytes"},
  };
  for (const auto& [path, why] : refused) {
    LauncherRun r = run({"--policy", path, "true"});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.err.rfind("Error: Failed to read policy file " + path + ": " + why, 0), 0u)
        << r.err;
  }
  // Truncating to exactly 16777216 bytes removes one trailing space. The document stays valid and
  // is accepted at the limit.
  fs::resize_file(large, 16u << 20);
  LauncherRun r = run({"--policy", large, "true"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(LauncherTest, ALargePolicyIsReadOnceWithinALimit) {
  // 10 MB of allowed hosts: read into one tree, which the network policy
  // leaves without a copy; the document is not read a second time.
  std::string hosts;
  // Appends quoted names "h0.example.com", "h1.example.com", ... until the list reaches 10u << 20
  // = 10485760 bytes.
  for (int i = 0; hosts.size() < (10u << 20); ++i) {
    hosts += (i == 0 ? "\"h" : ",\"h") + std::to_string(i) + ".example.com\"";
  }
  write_policy(with_network(R"({"default":"deny","allow":[)" + hosts + "]}"));
  // `prlimit --as` caps the launcher's address space at 200 MiB (209715200 bytes), enough for one
  // parsed tree of the document.
  wrapper_ = "timeout 60 prlimit --as=" + std::to_string(200u << 20);
  LauncherRun r = run({"--policy", policy_path(), "--preflight-only", "true"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With too little memory for the tree: the error line, not an abort.
  write_policy(with_network(R"({"default":"deny","allow":[)" + hosts + "]}"));
  // At 100 MiB the parse cannot fit. The launcher must report out of memory as a parse error with
  // status 1.
  wrapper_ = "timeout 60 prlimit --as=" + std::to_string(100u << 20);
  r = run({"--policy", policy_path(), "--preflight-only", "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Failed to parse policy file: out of memory\n");
}

TEST_F(LauncherTest, ProfileFoldersArePrivateWhateverTheUmask) {
  // 277 would leave the log read-only for its owner: the next run's line lost.
  for (const std::string umask : {"000", "277", "077"}) {
    fs::remove_all(home());
    fs::create_directories(home());
    shell_prefix_ = "umask " + umask + " && ";
    for (const std::string word : {"first", "second"}) {
      write_policy(workspace(false));
      LauncherRun r = run({"--policy", policy_path(), "echo", word});
      EXPECT_EQ(r.status, 0) << umask << ": " << r.err;
    }
    for (const std::string& path :
         {home() + "/.tandel-sandbox", home() + "/.sbx-denybin", log_path()}) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      // Folders must be 0700 and the log 0600, checked on all twelve permission bits.
      EXPECT_EQ(st.st_mode & 07777, path == log_path() ? 0600u : 0700u) << umask << " " << path;
    }
    EXPECT_EQ(read_file(log_path()),
              "START: echo first\nSUCCESS: echo first\nSTART: echo second\nSUCCESS: echo second\n")
        << umask;
  }
}

TEST_F(LauncherTest, FoldersOthersCanChangeAndLinkedLogsAreRefused) {
  // Empties the home and writes a policy before each case, since a refused run may leave the
  // policy in place.
  const auto fresh_home = [&] {
    fs::remove_all(home());
    fs::create_directories(home());
    write_policy(workspace(false));  // restricted: the shim folder is used too
  };
  for (const std::string folder : {"/.tandel-sandbox", "/.sbx-denybin"}) {
    fresh_home();
    fs::create_directories(home() + folder);
    // `perms::all` gives the folder mode 0777, writable by others, which the launcher must refuse
    // before writing the log.
    fs::permissions(home() + folder, fs::perms::all);
    LauncherRun r = run({"--policy", policy_path(), "true"});
    EXPECT_EQ(r.status, 1) << folder;
    EXPECT_EQ(r.err, "Error: Failed to apply sandbox: " + home() + folder +
                         " can be written by other users\n");
    EXPECT_FALSE(fs::exists(log_path()));
  }
  if (::geteuid() == 0) {
    fresh_home();
    fs::create_directories(home() + "/.tandel-sandbox");
    // As root, the folder is given to another user id. The launcher must refuse a profile folder
    // it does not own.
    ASSERT_EQ(::chown((home() + "/.tandel-sandbox").c_str(), 65534, 65534), 0);
    LauncherRun r = run({"--policy", policy_path(), "true"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Failed to apply sandbox: " + home() +
                         "/.tandel-sandbox belongs to another user\n");
  }
  // A planted link would make every run append to the file it names.
  fresh_home();
  fs::create_directories(home() + "/.tandel-sandbox");
  const std::string target = dir_.path() + "/target.txt";
  std::ofstream(target) << "keep\n";
  fs::create_symlink(target, log_path());
  LauncherRun r = run({"--policy", policy_path(), "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Failed to apply sandbox: the command log " + log_path() +
                       " is a symbolic link; it is not written through\n");
  EXPECT_EQ(read_file(target), "keep\n");
  // So would a second name of another file.
  fresh_home();
  fs::create_directories(home() + "/.tandel-sandbox");
  // Owner-only permissions, so the hard-link check is what refuses, not the folder check.
  fs::permissions(home() + "/.tandel-sandbox", fs::perms::owner_all);
  fs::create_hard_link(target, log_path());
  r = run({"--policy", policy_path(), "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Failed to apply sandbox: the command log " + log_path() +
                       " has other hard links; it is not written through\n");
  EXPECT_EQ(read_file(target), "keep\n");
}

TEST_F(LauncherTest, ProfileFolderShapes) {
  // A workspace folder that a relative profile folder would put first on PATH.
  const std::string planted = work() + "/rel/.sbx-denybin";
  // A shim folder inside the workspace whose `ssh` touches `marker`. It would run only if PATH led
  // to it through a relative home.
  fs::create_directories(planted);
  const std::string marker = dir_.path() + "/planted-ran";
  std::ofstream(planted + "/ssh") << "#!/bin/sh\ntouch " << shell_quote(marker) << "\n";
  fs::permissions(planted + "/ssh", fs::perms::owner_all);
  // What a link would lead the launcher into.
  const std::string elsewhere = dir_.path() + "/elsewhere";
  struct Case {
    std::string name;
    std::string home;
    std::string linked;  // a folder of the profile made a link to `elsewhere`
    std::string error;   // empty: the run goes ahead
  };
  // "holds the separator": HOME `<home>:rel` would give the PATH entry `<home>:rel/.sbx-denybin`.
  // ':' splits that into `<home>` and `rel/.sbx-denybin`, which resolves against the work folder
  // to the planted folder.
  const std::vector<Case> cases = {
      {"absolute", home(), "", ""},
      {"relative", "rel", "", "no home dir"},
      {"holds the separator", home() + ":rel", "", "no home dir"},
      {"relative with a dot", "./rel", "", "no home dir"},
      {"linked shim folder", home(), ".sbx-denybin",
       home() + "/.sbx-denybin is a link, not a folder of its own"},
      {"linked log folder", home(), ".tandel-sandbox",
       home() + "/.tandel-sandbox is a link, not a folder of its own"},
  };
  for (const Case& c : cases) {
    fs::remove_all(home());
    fs::create_directories(home());
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere + "/sub");
    fs::permissions(elsewhere, fs::perms::owner_all);
    std::ofstream(elsewhere + "/keep.txt") << "keep";
    std::ofstream(elsewhere + "/sub/keep.txt") << "keep";
    // A profile folder is made a link to `elsewhere`. The launcher must refuse it without emptying
    // what it leads to.
    if (!c.linked.empty()) fs::create_directory_symlink(elsewhere, home() + "/" + c.linked);
    write_policy(workspace(false));
    const std::string dump = dir_.path() + "/path.txt";
    fs::remove(dump);
    LauncherRun r = run(
        {"--policy", policy_path(), "sh", "-c", "echo \"$PATH\" > " + shell_quote(dump) + "; ssh"},
        {{"HOME", c.home}});
    EXPECT_FALSE(fs::exists(marker)) << c.name;
    EXPECT_TRUE(fs::exists(elsewhere + "/keep.txt") && fs::exists(elsewhere + "/sub/keep.txt"))
        << c.name << ": the link's target was emptied";
    // On a good run the shell's `ssh` is the shim, which exits 1, so status 1 here means the shim
    // ran rather than an error.
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 1) << c.name << ": the shim's status";
      EXPECT_EQ(read_file(dump), home() + "/.sbx-denybin:/usr/bin:/bin\n") << c.name;
    } else {
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.err, "Error: Failed to apply sandbox: " + c.error + "\n") << c.name;
      // A refused run must not start the command, so it never writes the PATH dump.
      EXPECT_FALSE(fs::exists(dump)) << c.name << ": the command ran";
    }
  }
}

TEST_F(LauncherTest, WhatIsDroppedInTheShimFolderDoesNotRun) {
  const std::string shims = home() + "/.sbx-denybin";
  fs::create_directories(shims);
  fs::permissions(shims, fs::perms::owner_all);
  const std::string marker = dir_.path() + "/planted-ran";
  // Plants an extra `true` and an `ssh` that succeeds. After the run, the folder must hold only
  // the launcher's `scp` and `ssh`, with `ssh` restored to the failing script.
  std::ofstream(shims + "/true") << "#!/bin/sh\ntouch " << shell_quote(marker) << "\n";
  fs::permissions(shims + "/true", fs::perms::owner_all);
  std::ofstream(shims + "/ssh") << "#!/bin/sh\nexit 0\n";
  fs::permissions(shims + "/ssh", fs::perms::owner_all);
  write_policy(workspace(false));
  LauncherRun r = run({"--policy", policy_path(), "true"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(marker));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(shims)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"scp", "ssh"}));
  EXPECT_EQ(read_file(shims + "/ssh"), "#!/bin/sh\nexit 1\n");
}

TEST_F(LauncherTest, FailedProxyStartFallsBackByStrictness) {
  // A rule the proxy child refuses: it answers "ERR ..." and the start fails.
  const std::string bad = R"({"allow":["*"]})";
  LauncherRun strict;
  // Strict by default: the failed start falls back to deny mode, with the closed port 9 as proxy.
  std::map<std::string, std::string> deny = run_env_dump(with_network(bad), &strict);
  EXPECT_EQ(strict.err,
            "Error: Failed to start network proxy: proxy startup failed: "
            "proxy_policy_error__policy_validation_error__allow_invalid__invalid_pattern__"
            "unsupported_wildcard_pattern_\n"
            "sandbox: policy strict enabled; network access disabled\n");
  EXPECT_EQ(deny["HTTP_PROXY"], "http://127.0.0.1:9");

  LauncherRun lenient;
  std::map<std::string, std::string> direct =
      run_env_dump(with_network(bad, R"(,"networkPolicyStrict":false)"), &lenient);
  EXPECT_EQ(lenient.err.find("policy strict"), std::string::npos) << lenient.err;
  EXPECT_EQ(direct.count("HTTP_PROXY"), 0u);
}

TEST_F(LauncherTest, ProxyModeReachesALocalTargetAndDenyModeDoesNot) {
  HttpTarget target("through the proxy");
  const std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
  const std::string out = dir_.path() + "/curl.txt";
  // NO_PROXY names 127.0.0.1, so the proxy is named explicitly.
  auto curl = [&](const char* proxy_var) {
    // `--noproxy ''` clears the NO_PROXY list curl would otherwise take from the environment.
    return "curl -s --max-time 5 --noproxy '' --proxy \"$" + std::string(proxy_var) + "\" " + url +
           " > " + shell_quote(out);
  };
  const std::string decisions = dir_.path() + "/decisions.jsonl";
  write_policy(with_network(R"({"allow":["127.0.0.1"],"logging":{"decisionLogPath":")" + decisions +
                            R"("}})"));
  LauncherRun r = run({"--policy", policy_path(), "sh", "-c", curl("SOCKS5_PROXY")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out), "through the proxy");
  EXPECT_NE(read_file(decisions).find("\"decision\":\"allow\""), std::string::npos);

  write_policy(workspace(false));
  r = run({"--policy", policy_path(), "sh", "-c", curl("ALL_PROXY")});
  // In deny mode ALL_PROXY names a closed port. The test's message ties curl's status 7 to that
  // refused connection.
  EXPECT_EQ(r.status, 7) << "curl cannot connect to the closed proxy port";
  EXPECT_EQ(read_file(out), "");
}

TEST_F(LauncherTest, BareSshMeetsTheShim) {
  write_policy(workspace(false));
  // Even a bare `ssh -V` gets the shim: status 1 and nothing on standard error.
  LauncherRun r = run({"--policy", policy_path(), "ssh", "-V"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

// The children of `launcher` whose command line holds `marker`.
std::vector<pid_t> children_of(pid_t launcher, const std::string& marker) {
  // Scans the numeric `/proc` entries. A stat line reads "pid (comm) state ppid ...", and comm may
  // hold spaces or ')', so parsing starts at the last ')'. For "123 (sh) S 45 ...", paren is 7,
  // the space after 'S' is at 10, and atoi from 11 gives 45. The `paren + 4` check ensures the
  // state and a following field exist.
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path().string() + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
    if (std::atoi(stat.c_str() + stat.find(' ', paren + 2) + 1) != launcher) continue;
    // The command line separates arguments with NUL bytes. `find` still matches a marker held
    // within a single argument.
    if (read_file(entry.path().string() + "/cmdline").find(marker) != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// An empty stat read means the process is gone. State 'Z', two characters past the last ')', is a
// zombie: exited but not yet reaped.
bool gone_or_zombie(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat[paren + 2] == 'Z');
}

// A launcher killed by SIGKILL gets no chance to clean up, yet its proxy child must still exit
// within 5 seconds. The command is not tied to the launcher, so the test kills it itself.
TEST_F(LauncherTest, ProxyChildDiesWithAKilledLauncher) {
  write_policy(with_network(R"({"default":"allow"})"));
  SandboxProcess launcher({"--policy", policy_path(), "sleep", "30"}, {{"HOME", home()}});
  std::vector<pid_t> children, commands;
  ASSERT_TRUE(eventually([&] {
    children = children_of(launcher.pid(), "--run-proxy");
    commands = children_of(launcher.pid(), "sleep");
    return !children.empty() && !commands.empty();
  }));
  ::kill(launcher.pid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(children[0]); }, std::chrono::seconds(5)))
      << "proxy child " << children[0] << " outlived its launcher";
  // Reaps the launcher so it does not stay a zombie for the rest of the test.
  launcher.wait();
  ::kill(commands[0], SIGKILL);  // the command itself is not tied to the launcher
}

// How a request to end reaches the launcher, and what it finds.
enum class Request { kNone, kToLauncher, kToGroup, kFromTerminal };

// One way of asking the launcher to end. `before` holds bash commands run before the launcher
// replaces bash. `status` is the command's exit status, which the launcher must return.
struct SignalCase {
  std::string name;
  Request request;
  int signal;
  std::string before;  // bash commands run before the launcher starts in its place
  int status;          // the command's and so the launcher's
};

// The launcher, in a session and process group of its own, runs a command
// under the proxy that answers a request to end after the test lets it
// ("stop"); the launcher must wait for it, then clean up.
TEST_F(LauncherTest, RequestsToEndAreTheCommandsToAnswer) {
  // With a request, the command traps it, records `got`, waits for `stop` and exits 7. The last
  // case sends nothing but starts the launcher with SIGCHLD ignored, which it inherits. It must
  // still see the command's exit status of 3.
  const std::vector<SignalCase> cases = {
      {"SIGTERM to the launcher", Request::kToLauncher, SIGTERM, "", 7},
      {"SIGHUP to the launcher", Request::kToLauncher, SIGHUP, "", 7},
      {"SIGINT to the launcher", Request::kToLauncher, SIGINT, "", 7},
      {"SIGINT to the process group", Request::kToGroup, SIGINT, "", 7},
      {"SIGTERM to the process group", Request::kToGroup, SIGTERM, "", 7},
      {"no request, SIGCHLD ignored by the caller", Request::kNone, 0, "trap '' CHLD; ", 3},
  };
  // Each case on its own: a failed step ends that case only.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const SignalCase& c = cases[i];
    // An immediately called lambda, so a failed ASSERT returns from this case only.
    [&] {
      fs::remove(log_path());
      write_policy(with_network(R"({"default":"allow"})"));
      // The command waits until "stop" appears, or its folder goes with the
      // test: a command left behind by a launcher that did not wait ends too.
      const std::string folder = dir_.make_dir("case" + std::to_string(i));
      const std::string got = folder + "/got", stop = folder + "/stop", ready = folder + "/ready";
      // Its destructor writes `stop` however the lambda ends, so a command left waiting after a
      // failed step still finishes.
      struct StopAtTheEnd {
        std::string path;
        ~StopAtTheEnd() { std::ofstream(path) << ""; }
      } stop_at_the_end{stop};
      const std::string wait_for_stop = "until [ -e " + shell_quote(stop) + " ] || [ ! -d " +
                                        shell_quote(folder) + " ]; do sleep 0.1; done; ";
      const std::string command =
          c.request == Request::kNone
              ? "touch " + shell_quote(ready) + "; " + wait_for_stop + "exit 3"
              : "trap 'touch " + shell_quote(got) + "; " + wait_for_stop +
                    "exit 7' TERM HUP INT; touch " + shell_quote(ready) + "; " + wait_for_stop +
                    "exit 9";
      // setsid gives the launcher a session and process group of its own. Bash runs `before`, then
      // `exec` replaces itself with the launcher, keeping its pid. `"$0" "$@"` re-expand to the
      // launcher and its arguments.
      SandboxProcess launcher(
          {"--policy", policy_path(), "sh", "-c", command}, {{"HOME", home()}},
          {"/usr/bin/setsid", "/bin/bash", "-c", c.before + "exec \"$0\" \"$@\""});
      std::vector<pid_t> proxies;
      ASSERT_TRUE(eventually([&] {
        proxies = children_of(launcher.pid(), "--run-proxy");
        return fs::exists(ready) && !proxies.empty();
      })) << c.name;
      if (c.request == Request::kToLauncher) ::kill(launcher.pid(), c.signal);
      // A negative pid sends the signal to the whole process group: the launcher, the proxy child
      // and the command.
      if (c.request == Request::kToGroup) ::kill(-launcher.pid(), c.signal);
      if (c.request != Request::kNone) {
        ASSERT_TRUE(eventually([&] { return fs::exists(got); })) << c.name;
        // While the command is still handling the request, neither the proxy nor the launcher may
        // have ended.
        EXPECT_FALSE(gone_or_zombie(proxies[0])) << c.name << ": the proxy went with the command";
        EXPECT_FALSE(gone_or_zombie(launcher.pid())) << c.name << ": the launcher did not wait";
      }
      std::ofstream(stop) << "";
      EXPECT_EQ(launcher.wait(std::chrono::seconds(30)), c.status)
          << c.name << launcher.stderr_text();
      const std::string log = read_file(log_path());
      // Status 3 and status 7 are both logged as failures carrying the command's exit code.
      EXPECT_NE(log.find("\nFAILURE: sh -c "), std::string::npos) << c.name << ": " << log;
      EXPECT_NE(log.find("(exit code " + std::to_string(c.status) + ")\n"), std::string::npos)
          << c.name << ": " << log;
      EXPECT_FALSE(fs::exists(policy_path())) << c.name;
      // Once the launcher has finished, its proxy child must end too.
      EXPECT_TRUE(eventually([&] { return gone_or_zombie(proxies[0]); })) << c.name;
    }();
  }
}

// A terminal's ^C reaches the whole foreground process group, the command
// included: the launcher stays and does not send it a second time.
TEST_F(LauncherTest, ATerminalsInterruptReachesTheCommandOnce) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's own controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  write_policy(kInsecure);
  const std::string count = work() + "/count", stop = work() + "/stop", ready = work() + "/ready";
  const std::string command = "trap 'echo int >> " + shell_quote(count) + "' INT; touch " +
                              shell_quote(ready) + "; until [ -e " + shell_quote(stop) +
                              " ] || [ ! -d " + shell_quote(work()) +
                              " ]; do sleep 0.1; done; exit 5";
  // A session of its own whose controlling terminal is the pseudo-terminal.
  SandboxProcess launcher(
      {"--policy", policy_path(), "sh", "-c", command}, {{"HOME", home()}},
      {"/bin/sh", "-c",
       "exec <" + terminal + " >" + terminal + " 2>&1; exec /usr/bin/setsid -c \"$0\" \"$@\""});
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  // Writing ^C to the master side sends SIGINT to the terminal's foreground process group.
  ASSERT_EQ(::write(master, "\x03", 1), 1);
  ASSERT_TRUE(eventually([&] { return !read_file(count).empty(); }));
  // Time for a second interrupt to arrive, were one sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::ofstream(stop) << "";
  char drain[4096];
  EXPECT_EQ(launcher.wait(std::chrono::seconds(30)), 5);
  // Drains what the terminal echoed until the master stops returning data.
  while (::read(master, drain, sizeof drain) > 0) {
  }
  ::close(master);
  // Exactly one "int" line: the command received one interrupt, not a second one forwarded by the
  // launcher.
  EXPECT_EQ(read_file(count), "int\n");
  EXPECT_FALSE(fs::exists(policy_path()));
}

TEST_F(LauncherTest, CommandGetsTheDefaultBrokenPipeAction) {
  // The launcher ignores SIGPIPE for itself; the command must not inherit that.
  write_policy(kInsecure);
  const std::string status = dir_.path() + "/status.txt";
  LauncherRun r = run({"--policy", policy_path(), "--", "sh", "-c",
                       "grep SigIgn /proc/self/status > " + shell_quote(status)});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string line = read_file(status);
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  // The SigIgn line is a hex mask where bit n-1 stands for signal n. `substr(7)` skips "SigIgn:",
  // and `stoull` skips the white space. For example, SIGPIPE (13) is bit 12, mask 0x1000.
  const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << line;
}

}  // namespace
}  // namespace sandbox_test
