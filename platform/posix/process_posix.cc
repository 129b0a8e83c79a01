/*
 * Starts child processes on POSIX, and reads, writes and checks files with care against swapped
 * names. start_process builds the child's standard streams from the ProcessSpec and
 * null-terminated argv and envp arrays. It launches through posix_spawn or, when the child must
 * die with its parent, through fork and exec_child, which arms a parent-death signal. The
 * resulting Process holds the pid, whether it was reaped and an optional PipeReader over a piped
 * standard output. The file helpers turn away non-regular files, links, extra names and loose
 * permissions.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"

extern char** environ;

namespace tandel::platform {

namespace {

// How much more a file that grew after its size was read is read at a time.
constexpr std::size_t kGrowthReadBytes = 64 * 1024;

// "{call} failed: {code}" over the system's text for the code.
Error call_failed(const char* call, int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error(ErrorCode::kIo, text)
      .context(std::string(call) + " failed: " + std::to_string(code));
}

// Owns one descriptor, with -1 meaning none. reset and the destructor close it, while release
// hands the number out without closing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The pointers aim into the strings' own buffers, so texts must outlive the result unchanged. The
// trailing null ends the array as exec expects.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Opens what each standard stream of the child reads or writes; -1 keeps the
// launcher's own descriptor.
struct ChildStreams {
  Fd in, out, err;
  Fd stdout_read;
};

// For descriptors 0 to 2: kInherit checks only that the launcher's own descriptor is open, so a
// closed one fails before launch. kNull opens /dev/null, read-only for input and write-only
// otherwise. kPipe makes a pipe whose write end becomes the child's output. Every new descriptor
// is close-on-exec and reaches the child only through dup2.
Result<ChildStreams> prepare_streams(const ProcessSpec& launch) {
  ChildStreams s;
  const ChildStream modes[3] = {launch.stdin_stream, launch.stdout_stream, launch.stderr_stream};
  Fd* targets[3] = {&s.in, &s.out, &s.err};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case ChildStream::kInherit:
        if (::fcntl(fd, F_GETFD) < 0) return call_failed("fcntl", errno);
        break;
      case ChildStream::kNull: {
        int null_fd = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (null_fd < 0) return call_failed("open", errno);
        targets[fd]->reset(null_fd);
        break;
      }
      case ChildStream::kPipe: {
        // Only descriptor 1 can be piped; asking for any other is rejected before anything is
        // opened.
        if (fd != 1) return Error(ErrorCode::kInvalidArgument, "only standard output is piped");
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return call_failed("pipe2", errno);
        // The read end stays with the launcher and later becomes the Process's PipeReader.
        s.stdout_read.reset(ends[0]);
        targets[fd]->reset(ends[1]);
        break;
      }
    }
  }
  return s;
}

// The child of fork(): set up like posix_spawn would, plus the parent-death
// signal; only async-signal-safe calls from here to exec.
[[noreturn]] void exec_child(const char* program, char** argv, char** envp, const char* cwd,
                             const int redirect[3], pid_t parent, bool own_group, int error_pipe) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The launcher may have gone before the signal was armed.
  if (::getppid() != parent) ::_exit(127);
  // In its own process group, the child is not reached by signals sent to the launcher's group.
  if (own_group) ::setpgid(0, 0);
  // An ignored SIGPIPE would outlive the exec; the command gets the default.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  for (int fd = 0; fd < 3; ++fd) {
    // dup2 clears close-on-exec on the copy, so the redirected streams survive the exec at 0 to 2
    // only.
    if (redirect[fd] >= 0 && ::dup2(redirect[fd], fd) < 0) goto fail;
  }
  // The working directory changes only in the child, after the redirects are in place.
  if (cwd != nullptr && ::chdir(cwd) != 0) goto fail;
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(program, argv, envp);
// Any failure before or in execve sends errno up the report pipe, then exits with 127.
fail:
  int code = errno;
  (void)!::write(error_pipe, &code, sizeof code);
  ::_exit(127);
}

// The report pipe is close-on-exec, so a successful exec closes the child's write end and the
// parent reads end of file. A failed exec writes errno there first, so the parent can return the
// real cause.
Result<pid_t> fork_and_exec(const ProcessSpec& launch, char** argv, char** envp,
                            const int redirect[3]) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return call_failed("pipe2", errno);
  Fd report_read(report[0]), report_write(report[1]);
  const pid_t parent = ::getpid();
  const char* cwd = launch.working_directory ? launch.working_directory->c_str() : nullptr;
  const pid_t pid = ::fork();
  if (pid < 0) return call_failed("fork", errno);
  if (pid == 0) {
    exec_child(launch.program.c_str(), argv, envp, cwd, redirect, parent, launch.own_process_group,
               report[1]);
  }
  // The parent's own write end must be closed first, or the read below would never see end of
  // file.
  report_write.reset();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  // A full int means exec failed. The child has then exited with 127 and is reaped here so no
  // zombie remains.
  if (n == static_cast<ssize_t>(sizeof code)) {
    ::waitpid(pid, nullptr, 0);
    return call_failed("execve", code);
  }
  return pid;
}

// Sets up the same redirects, working directory, descriptor closing, SIGPIPE default and process
// group as exec_child, but with no parent-death signal. posix_spawn reports failure as its return
// code, not through errno.
Result<pid_t> spawn(const ProcessSpec& launch, char** argv, char** envp, const int redirect[3]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    // Entries of -1 add no action, so the child keeps the launcher's descriptor.
    if (redirect[fd] >= 0) posix_spawn_file_actions_adddup2(&actions, redirect[fd], fd);
  }
  if (launch.working_directory) {
    posix_spawn_file_actions_addchdir_np(&actions, launch.working_directory->c_str());
  }
  // Only the three standard streams reach the child, whatever else is open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // An ignored SIGPIPE would outlive the exec; the program gets the default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (launch.own_process_group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, launch.program.c_str(), &actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return call_failed("posix_spawn", rc);
  return pid;
}

// write may take less than asked, so the loop goes on from the count written until every byte is
// out.
Status write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrorCode::kIo, last_os_error_text());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

struct PipeReader::Handle {
  Fd fd;
};

PipeReader::PipeReader(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

// 0 means end of file. That comes once every holder of the write end has closed it, and the
// launcher's copy closes when start_process returns.
Result<std::size_t> PipeReader::read(void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(handle_->fd.get(), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return Error(ErrorCode::kIo, last_os_error_text());
  }
}

struct Process::Handle {
  // Set once waitpid has collected the child. terminate checks it so it never signals a pid that
  // may have been reused.
  pid_t pid = 0;
  bool reaped = false;
  std::optional<PipeReader> stdout_read;
};

Process::Process(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

std::uint32_t Process::id() const { return static_cast<std::uint32_t>(handle_->pid); }

// A normal exit gives its exit code. A child ended by a signal gives 128 plus that signal; for
// example, SIGKILL (9) gives 137.
Result<std::uint32_t> Process::wait() {
  int status = 0;
  for (;;) {
    if (::waitpid(handle_->pid, &status, 0) >= 0) break;
    if (errno == EINTR) continue;
    return call_failed("waitpid", errno);
  }
  handle_->reaped = true;
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  return static_cast<std::uint32_t>(128 + WTERMSIG(status));
}

// Sends SIGKILL and reaps only if the child is already gone; otherwise wait must still be called
// to collect it.
void Process::terminate() {
  if (handle_->reaped) return;  // the id may belong to another process by now
  ::kill(handle_->pid, SIGKILL);
  // Reap it when it has gone already, so no zombie stays behind; never block.
  if (::waitpid(handle_->pid, nullptr, WNOHANG) == handle_->pid) handle_->reaped = true;
}

// Only the first call yields the reader; later calls return nullopt.
std::optional<PipeReader> Process::take_stdout() {
  std::optional<PipeReader> out = std::move(handle_->stdout_read);
  handle_->stdout_read.reset();
  return out;
}

// argv and the environment are copied into local strings because c_strings needs writable buffers.
// These must live until the launch returns.
Result<Process> start_process(const ProcessSpec& launch) {
  ASSIGN_OR_RETURN(streams, prepare_streams(launch));
  std::vector<std::string> argv_texts = launch.argv;
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (launch.environment) {
    env_texts = *launch.environment;
    envp = c_strings(env_texts);
  }
  // With no environment in the spec, the child gets the launcher's own environ.
  char** env = launch.environment ? envp.data() : environ;
  // Entries of -1 leave that descriptor as the launcher has it.
  const int redirect[3] = {streams.in.get(), streams.out.get(), streams.err.get()};
  Result<pid_t> pid = launch.kill_with_parent ? fork_and_exec(launch, argv.data(), env, redirect)
                                              : spawn(launch, argv.data(), env, redirect);
  // On every return path, streams goes out of scope and closes the launcher's copies of the
  // child's ends.
  if (!pid.ok()) return std::move(pid).error();
  auto handle = std::make_unique<Process::Handle>();
  handle->pid = *pid;
  // A read end exists only when standard output was piped.
  if (streams.stdout_read.get() >= 0) {
    auto reader = std::make_unique<PipeReader::Handle>();
    reader->fd = std::move(streams.stdout_read);
    handle->stdout_read.emplace(std::move(reader));
  }
  return Process(std::move(handle));
}

// Shaped like the ENOENT failure posix_spawn itself would report for a missing program.
Error program_not_found_error() { return call_failed("posix_spawn", ENOENT); }

// No batch-file interpreter exists on POSIX, so this always returns kNotFound.
Result<std::string> batch_interpreter_path() {
  return Error(ErrorCode::kNotFound, "no batch-file interpreter on this system");
}

std::vector<std::string> process_environment() {
  std::vector<std::string> out;
  // A null environ yields an empty list.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<std::string> current_executable_path() {
  std::string buf(4096, '\0');
  // readlink neither adds a terminator nor reports truncation. A result that fills all 4096 bytes
  // may be cut, so it is rejected as too long.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Error(ErrorCode::kIo, last_os_error_text());
  if (static_cast<std::size_t>(n) == buf.size()) {
    return Error(ErrorCode::kIo, os_error_text(ENAMETOOLONG));
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Result<std::string> user_profile_folder() {
  const char* home = ::getenv("HOME");
  // A non-empty HOME comes first. Otherwise the password entry for the real user id is used, and
  // any failure there, a too-small buffer included, reads as no home directory.
  if (home != nullptr && home[0] != '\0') return std::string(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return Error(ErrorCode::kNotFound, "no home directory");
  }
  return std::string(found->pw_dir);
}

Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes,
                                      FileIdentity* identity) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Error(ErrorCode::kIo, last_os_error_text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error(ErrorCode::kIo, last_os_error_text());
  // A directory is reported with EISDIR, while other non-regular files such as FIFOs or devices
  // are invalid arguments.
  if (S_ISDIR(st.st_mode)) return Error(ErrorCode::kIo, os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return Error(ErrorCode::kInvalidArgument, "not a regular file");
  // The identity comes from the open descriptor, so it describes the bytes that are read.
  if (identity != nullptr) {
    *identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  const Error too_large(ErrorCode::kInvalidArgument,
                        "larger than " + std::to_string(max_bytes) + " bytes");
  // Example: max_bytes 100 and st_size 100. After 100 bytes, done equals size and size is not
  // above 100, so out grows to min(101, 100 + 65536) = 101. A read of 0 then ends the loop with
  // 100 bytes. If the file had grown, byte 101 fills out and the next turn returns too_large.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large;
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  // Reading on beyond the limit tells a file that grew since fstat.
  for (;;) {
    if (done == out.size()) {
      if (out.size() > max_bytes) return too_large;
      out.resize(std::min(max_bytes + 1, out.size() + kGrowthReadBytes));
    }
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrorCode::kIo, last_os_error_text());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

Status ensure_private_folder(const std::string& path) {
  // A parent that cannot be made fails the mkdir below.
  if (const std::string_view parent = base::parent_path(path); !parent.empty()) {
    (void)create_directories(std::string(parent));
  }
  // mkdir succeeding means this call made the folder, so only then are the permissions forced.
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The umask can only have taken bits away; give back the owner's.
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Reopening with O_NOFOLLOW and O_DIRECTORY makes fchmod act on a directory, not on a link put
    // there meanwhile.
    if (fd.get() < 0 || ::fchmod(fd.get(), 0700) != 0) {
      return Error(ErrorCode::kIo, last_os_error_text());
    }
    return {};
  }
  // An existing path is accepted only as a real directory owned by the effective user that no
  // group or other user can write.
  if (errno != EEXIST) return Error(ErrorCode::kIo, last_os_error_text());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error(ErrorCode::kIo, last_os_error_text());
  if (S_ISLNK(st.st_mode)) {
    return Error(ErrorCode::kInvalidArgument, path + " is a link, not a folder of its own");
  }
  if (!S_ISDIR(st.st_mode)) return Error(ErrorCode::kIo, os_error_text(ENOTDIR));
  if (st.st_uid != ::geteuid()) {
    return Error(ErrorCode::kInvalidArgument, path + " belongs to another user");
  }
  // Read and search bits for others are allowed; only write bits are refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error(ErrorCode::kInvalidArgument, path + " can be written by other users");
  }
  return {};
}

bool is_symbolic_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Status append_to_private_file(const std::string& path, const std::string& text) {
  // O_NONBLOCK: a FIFO put in the log's place fails instead of waiting.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // Created here, the file gets the owner's bits back that the umask took.
  bool created = true;
  // O_EXCL tells whether this call created the file. Only then are the bits reset to 0600; an
  // existing file keeps its mode.
  Fd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  if (fd.get() < 0 && errno == EEXIST) {
    created = false;
    fd.reset(::open(path.c_str(), kFlags));
  }
  if (fd.get() < 0) return Error(ErrorCode::kIo, last_os_error_text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error(ErrorCode::kIo, last_os_error_text());
  if (!S_ISREG(st.st_mode)) return Error(ErrorCode::kInvalidArgument, "not a regular file");
  // A file with more than one name is refused, since appended text would show under its other
  // names too.
  if (st.st_nlink > 1) return Error(ErrorCode::kInvalidArgument, "the file has other names");
  if (created && ::fchmod(fd.get(), 0600) != 0) return Error(ErrorCode::kIo, last_os_error_text());
  return write_all(fd.get(), text);
}

// Writes temp_path, sets its mode, closes it and renames it over path. Any failure removes
// temp_path, and path is never left half written.
Status replace_file(const std::string& path, const std::string& temp_path,
                    const std::string& content, bool executable) {
  // O_TRUNC reuses a leftover temp file from scratch, while O_NOFOLLOW refuses a link in its
  // place.
  Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return Error(ErrorCode::kIo, last_os_error_text());
  Status written = ::fchmod(fd.get(), executable ? 0755 : 0644) == 0
                       ? write_all(fd.get(), content)
                       : Status(Error(ErrorCode::kIo, last_os_error_text()));
  // close can report a write that failed late, so it is checked before the rename commits the
  // file.
  if (written.ok() && ::close(fd.release()) != 0) {
    written = Error(ErrorCode::kIo, last_os_error_text());
  }
  // rename replaces path in one step within a file system, so readers see either the old content
  // or the new.
  if (written.ok() && ::rename(temp_path.c_str(), path.c_str()) != 0) {
    written = Error(ErrorCode::kIo, last_os_error_text());
  }
  if (!written.ok()) ::unlink(temp_path.c_str());
  return written;
}

}  // namespace tandel::platform
