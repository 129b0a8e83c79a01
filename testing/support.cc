/*
 * Provides test helpers for GoogleTest: temporary directories removed on destruction, running a
 * program with files as its standard streams under a timeout and a changed environment, running
 * git with fixed identity and configuration, and small file and directory helpers. run_command
 * makes a TempDir holding in, out and err files, writes the input, calls the platform's
 * spawn_and_wait, and reads the outputs back. On POSIX, spawn_and_wait uses posix_spawn and polls
 * wait4; on Windows it uses CreateProcessW with inheritable file handles, and under wine a Linux
 * program runs through a shell that writes its exit status to a file that is polled. Problems are
 * reported to the running test through ADD_FAILURE or EXPECT, and the helpers carry on.
 */
#include "testing/support.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/command_line.h"
#include "platform/process.h"
#include "platform/temp_name.h"
#ifdef _WIN32
#include "platform/platform.h"
#include "platform/win32/text_win32.h"
#endif

namespace tandel::testing {

namespace fs = std::filesystem;

namespace {

// Random characters of a temporary directory's name.
constexpr std::size_t kTempNameChars = 8;
// Names tried before giving up, each a fresh draw.
constexpr int kTempNameAttempts = 100;

}  // namespace

// Each attempt draws a fresh random suffix; create_directory returns false without an error when
// the name is taken, which leads to another draw. A failed random draw or a real creation error
// stops at once and leaves path_ empty.
TempDir::TempDir(std::string_view prefix) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    auto suffix = platform::random_alphanumeric(kTempNameChars);
    if (!suffix.ok()) {
      ADD_FAILURE() << "no random name: " << suffix.error().message();
      return;
    }
    const fs::path candidate = fs::temp_directory_path() / (std::string(prefix) + *suffix);
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      // path_ is stored canonical, so paths built from it contain no symlinks or relative parts.
      path_ = fs::canonical(candidate).string();
      return;
    }
    if (ec) {
      ADD_FAILURE() << "cannot create " << candidate.string() << ": " << ec.message();
      return;
    }
  }
  ADD_FAILURE() << "no free temporary directory name";
}

TempDir::~TempDir() {
  // An empty path_ means construction failed and there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ignored;
  // A test may leave read-only directories behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Write permission is added to each directory before the iterator descends into it, so its
    // entries can be listed and then removed by remove_all.
    if (it->is_directory(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

std::string TempDir::join(std::string_view relative) const {
  // Joins with "/" on every platform; `relative` is not checked.
  return path_ + "/" + std::string(relative);
}

std::string TempDir::make_dir(std::string_view name) const {
  const std::string dir = join(name);
  std::error_code error;
  fs::create_directories(dir, error);
  // Parent directories are created too; an error is a nonfatal test failure, and the path is still
  // returned.
  EXPECT_FALSE(error) << "cannot create " << dir << ": " << error.message();
  return dir;
}

std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (const std::string& text : platform::process_environment()) {
    std::string_view entry(text);
    // Windows keeps per-drive directories as entries named "=C:" and the like.
    const std::size_t eq = entry.find('=', 1);
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // Changes are applied after the inherited variables: a value sets or replaces, and nullopt
  // removes. Because of the map, the output is sorted by name and a later duplicate name wins.
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

namespace {

// Paths of the files that become the child's standard input, output and error.
struct RunFiles {
  std::string in, out, err;
};

}  // namespace

#ifdef _WIN32
namespace {

// How often a wait looks again for the end of a program started under wine.
constexpr auto kUnixPollInterval = std::chrono::milliseconds(5);

// A file that a child takes as a standard stream: inheritable, opened for
// reading or created for writing.
HANDLE inheritable_file(const std::string& path, bool for_writing) {
  // bInheritHandle is TRUE so the child can receive these handles; files for writing are created
  // or truncated, and the input file must already exist.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(platform::win32::widen(path).c_str(),
                     for_writing ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                     for_writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Wine's own export that names the Linux file behind a Windows path;
// nullptr on Windows.
using UnixFileName = char*(CDECL*)(const wchar_t*);
// GetProcAddress finds no such export outside wine, and the null result casts to nullptr; the cast
// goes through a generic function pointer type.
UnixFileName wine_unix_file_name() {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  const FARPROC proc = GetProcAddress(kernel, "wine_get_unix_file_name");
  return reinterpret_cast<UnixFileName>(reinterpret_cast<void (*)()>(proc));
}

std::string unix_name(UnixFileName convert, const std::string& path) {
  // The converted name is freed on the process heap after copying; if conversion fails, the path
  // is returned unchanged.
  char* name = convert(platform::win32::widen(path).c_str());
  if (name == nullptr) return path;
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// True for "C:\x" and "C:/x", false for "C:x" or "/x".
bool is_windows_absolute(const std::string& text) {
  return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
         (text[2] == '\\' || text[2] == '/');
}

// Whether `program` is a Windows program that the search of CreateProcessW finds.
bool windows_program_exists(const std::string& program) {
  // Uses the same search path and appends ".exe" when the name has no extension.
  wchar_t found[MAX_PATH];
  return SearchPathW(nullptr, platform::win32::widen(program).c_str(), L".exe", MAX_PATH, found,
                     nullptr) > 0;
}

// Starts `command_line` with the files of `io` as standard streams; the
// process information, or nothing after a failure reported to the test.
std::optional<PROCESS_INFORMATION> start(const std::string& command_line,
                                         const CommandOptions& options, const RunFiles& io) {
  // The parent closes its copies of these handles after CreateProcessW, whether or not the start
  // succeeded; invalid handles are skipped.
  const HANDLE in = inheritable_file(io.in, false);
  const HANDLE out = inheritable_file(io.out, true);
  const HANDLE err = inheritable_file(io.err, true);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::wstring line = platform::win32::widen(command_line);
  // The environment block is UTF-16, hence CREATE_UNICODE_ENVIRONMENT.
  const std::u16string environment = platform::environment_block(environment_with(options.env));
  const std::wstring cwd = platform::win32::widen(options.cwd);
  PROCESS_INFORMATION info{};
  const BOOL started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                     const_cast<char16_t*>(environment.data()),
                     options.cwd.empty() ? nullptr : cwd.c_str(), &startup, &info);
  // GetLastError is read before CloseHandle can overwrite it.
  const DWORD error = GetLastError();
  for (HANDLE h : {in, out, err}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!started) {
    ADD_FAILURE() << "cannot start " << command_line << ": "
                  << platform::os_error_text(static_cast<int>(error));
    return std::nullopt;
  }
  return info;
}

// Under wine, a Linux program (git, where no Windows git is installed) is
// started by CreateProcessW too, but wine gives back no handle to wait on:
// a shell waits for it instead and leaves its exit status in a file. Paths
// in the arguments are given to it as Linux paths.
void run_unix_program(UnixFileName convert, const std::vector<std::string>& argv,
                      const CommandOptions& options, const RunFiles& io, CommandResult& result) {
  // $1 is the working directory, $2 to $5 are stdin, stdout, stderr and the status file, and after
  // `shift 5` the rest is the program and its arguments. The status goes to a ".part" file that is
  // then renamed, so the poller never reads a half-written status.
  constexpr std::string_view kWaiter =
      "cd \"$1\" || exit 127; i=$2 o=$3 e=$4 s=$5; shift 5; \"$@\" <\"$i\" >\"$o\" 2>\"$e\"; "
      "echo $? >\"$s.part\"; mv \"$s.part\" \"$s\"";
  // The status file sits next to the input file inside the run's TempDir.
  const std::string status_path = io.in + ".status";
  std::string cwd = options.cwd;
  if (cwd.empty()) cwd = fs::current_path().string();
  std::vector<std::string> line = {"/bin/sh",
                                   "-c",
                                   std::string(kWaiter),
                                   "sh",
                                   unix_name(convert, cwd),
                                   unix_name(convert, io.in),
                                   unix_name(convert, io.out),
                                   unix_name(convert, io.err),
                                   unix_name(convert, status_path)};
  for (const std::string& arg : argv) {
    // Only arguments that look like drive-absolute paths are converted; all others pass through
    // unchanged.
    line.push_back(is_windows_absolute(arg) ? unix_name(convert, arg) : arg);
  }
  const std::optional<PROCESS_INFORMATION> info =
      start(base::build_command_line(line), options, io);
  if (!info) return;
  // Nothing waits on these handles; the appearance of the status file marks the end of the
  // program.
  if (info->hProcess != nullptr) CloseHandle(info->hProcess);
  if (info->hThread != nullptr) CloseHandle(info->hThread);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::error_code ec;
  // Polls every 5 ms until the deadline; on timeout only timed_out is set, and exit_status keeps
  // its earlier value.
  while (!fs::exists(status_path, ec)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      return;
    }
    std::this_thread::sleep_for(kUnixPollInterval);
  }
  // The file holds the shell's `echo $?`, parsed as an integer.
  result.exit_status = std::stoi(read_file(status_path));
}

void spawn_and_wait(const std::vector<std::string>& argv, const CommandOptions& options,
                    const RunFiles& io, CommandResult& result) {
  // The Linux path is taken only under wine and when no Windows program of that name is found; on
  // plain Windows `convert` is nullptr and no search is made.
  if (const UnixFileName convert = wine_unix_file_name();
      convert != nullptr && !windows_program_exists(argv[0])) {
    run_unix_program(convert, argv, options, io, result);
    return;
  }
  const std::optional<PROCESS_INFORMATION> info =
      start(base::build_command_line(argv), options, io);
  if (!info) return;
  CloseHandle(info->hThread);
  // On timeout the process is terminated with exit code 1 and waited for without limit, so the
  // exit code and memory figures come from a finished process.
  const auto timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count();
  if (WaitForSingleObject(info->hProcess, static_cast<DWORD>(timeout)) == WAIT_TIMEOUT) {
    result.timed_out = true;
    TerminateProcess(info->hProcess, 1);
    WaitForSingleObject(info->hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(info->hProcess, &code);
  result.exit_status = static_cast<int>(code);
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  // The peak working set is recorded only when the query succeeds; otherwise the field is left
  // unchanged.
  if (K32GetProcessMemoryInfo(info->hProcess, &counters, sizeof counters)) {
    result.peak_resident_bytes = counters.PeakWorkingSetSize;
  }
  CloseHandle(info->hProcess);
}

}  // namespace
#else
namespace {

// The pointers point into the strings' own buffers, so `texts` must outlive the result and stay
// unchanged; a trailing nullptr ends the list, as exec-style calls expect.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void spawn_and_wait(const std::vector<std::string>& argv, const CommandOptions& options,
                    const RunFiles& io, CommandResult& result) {
  const std::string& in_path = io.in;
  const std::string& out_path = io.out;
  const std::string& err_path = io.err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, descriptors 0, 1 and 2 are opened on the run files; the output files are created
  // with mode 0600 and truncated.
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The chdir is queued after the opens, so it does not change how the stream paths are opened.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // Copies are taken because `pointers` needs mutable strings.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment_with(options.env);
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(env);
  pid_t pid = 0;
  // posix_spawnp searches PATH only when the name has no '/'; otherwise posix_spawn uses the path
  // as given.
  const int rc = argv[0].find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, arg_ptrs.data(),
                                      env_ptrs.data())
                     : ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, arg_ptrs.data(),
                                     env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not set errno.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return;
  }

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  rusage usage{};
  // Polls with WNOHANG every 2 ms and retries on EINTR; after the deadline SIGKILL is sent once,
  // guarded by timed_out, and the loop keeps going until the child is reaped, so status and usage
  // belong to the ended child.
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline && !result.timed_out) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  // A signal gives 128 plus its number, as shells report it; a timeout kill by SIGKILL (9)
  // therefore gives 137. ru_maxrss is taken as kibibytes.
  if (WIFSIGNALED(status)) result.exit_status = 128 + WTERMSIG(status);
  result.peak_resident_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace

#endif

CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options) {
  CommandResult result;
  // An empty argv fails the test and returns a default result.
  if (argv.empty()) {
    ADD_FAILURE() << "run_command without a program";
    return result;
  }
  // Each run gets its own TempDir, which is deleted on return, after the outputs have been read.
  TempDir io("tandel-run-");
  const RunFiles files{io.join("in"), io.join("out"), io.join("err")};
  write_file(files.in, options.input);
  spawn_and_wait(argv, options, files, result);
  result.out = read_file(files.out);
  result.err = read_file(files.err);
  // A timeout fails the test, but the result with its captured output is still returned.
  EXPECT_FALSE(result.timed_out) << argv[0] << " timed out";
  return result;
}

CommandResult git(const std::string& dir, const std::vector<std::string>& args,
                  std::string_view input) {
  // These settings fix the identity, default branch, file protocol, line endings and signing, so
  // the results do not depend on the user's git configuration.
  std::vector<std::string> argv = {"git",
                                   "-C",
                                   dir,
                                   "-c",
                                   "user.name=Test",
                                   "-c",
                                   "user.email=test@example.com",
                                   "-c",
                                   "init.defaultBranch=main",
                                   "-c",
                                   "protocol.file.allow=always",
                                   "-c",
                                   "core.autocrlf=false",
                                   "-c",
                                   "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandOptions options;
  // System and global configuration are ignored and both dates are fixed, so the same content
  // gives the same commit hashes; the unset variables keep an inherited repository location from
  // redirecting git.
  options.env = {{"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"GIT_AUTHOR_DATE", "2024-01-01T00:00:00Z"},
                 {"GIT_COMMITTER_DATE", "2024-01-01T00:00:00Z"},
                 {"GIT_DIR", std::nullopt},
                 {"GIT_WORK_TREE", std::nullopt},
                 {"GIT_INDEX_FILE", std::nullopt},
                 {"GIT_CEILING_DIRECTORIES", std::nullopt}};
  options.input = std::string(input);
  return run_command(argv, options);
}

std::string git_ok(const std::string& dir, const std::vector<std::string>& args,
                   std::string_view input) {
  CommandResult r = git(dir, args, input);
  std::string shown;
  for (const auto& a : args) shown += " " + a;
  // A non-zero exit fails the test with the arguments and stderr; one trailing newline is dropped,
  // so rev-parse yields the bare value.
  EXPECT_EQ(r.exit_status, 0) << "git" << shown << " in " << dir << ":\n" << r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

GitRepo::GitRepo(std::string dir, std::string_view branch) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  git_ok(dir_, {"init", "-q", "-b", std::string(branch)});
}

void GitRepo::write(std::string_view relative, std::string_view content) const {
  write_file(dir_ + "/" + std::string(relative), content);
}

std::string GitRepo::commit_all(std::string_view message) const {
  git_ok(dir_, {"add", "-A"});
  // --allow-empty lets a commit succeed even when nothing changed; the new HEAD is returned.
  git_ok(dir_, {"commit", "-q", "--allow-empty", "-m", std::string(message)});
  return head();
}

std::string GitRepo::head() const { return git_ok(dir_, {"rev-parse", "HEAD"}); }

std::string GitRepo::git_dir() const { return git_ok(dir_, {"rev-parse", "--absolute-git-dir"}); }

void write_file(const std::string& path, std::string_view content) {
  const fs::path p(path);
  // Missing parent directories are created; the file is written in binary mode and truncated.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

void flip_last_byte(const std::string& path) {
  // Owner write permission is added first so read-only files can be changed; XOR with the nonzero
  // 0x5A always changes the byte. On an empty file the seek fails, and the expectation reports it.
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  std::fstream stream(path, std::ios::in | std::ios::out | std::ios::binary);
  stream.seekg(-1, std::ios::end);
  const char byte = static_cast<char>(stream.get() ^ 0x5A);
  stream.seekp(-1, std::ios::end);
  stream.put(byte);
  EXPECT_TRUE(stream.good()) << "cannot change " << path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An error stops the listing silently; names are sorted.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> list_tree(const std::string& dir) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Paths are relative to `dir`, use "/" separators, and are sorted after the walk.
    paths.push_back(fs::relative(it->path(), dir).generic_string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status makes a dangling symlink count as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  // Follows symlinks; any error gives false.
  return fs::is_directory(path, ec);
}

std::string canonical(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::canonical(path, ec);
  // A failure is reported to the test, and the empty path is returned as a string.
  EXPECT_FALSE(ec) << "canonical " << path << ": " << ec.message();
  return p.string();
}

std::string to_upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace tandel::testing
