#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/owned_files.h"
#include "platform/platform.h"

namespace tandel::platform {
namespace {

// Opens the directory `dir` itself: a file or a link (even to a directory)
// fails.
int open_directory(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The termination signals that end the process when they come: those the
// process was started with set to be ignored (nohup, a shell's trap '' TERM,
// a job started in the background) are left ignored.
sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_IGN) {
      continue;
    }
    sigaddset(&set, signal);
  }
  return set;
}

// Waits for a termination signal, removes the registered directories and
// ends the process by that signal, so the parent sees how it ended.
[[noreturn]] void handle_termination_signals(sigset_t set) {
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  internal::remove_termination_directories();
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

// Opens `path` read-only and forces its data and the metadata needed to read
// it back to stable storage.
Status sync_path(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error(ErrorCode::kIo, last_os_error_text());
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return Error(ErrorCode::kIo, os_error_text(saved));
  return {};
}

}  // namespace

Result<bool> create_directory(const std::string& path) {
  // Permissions as the umask leaves them, as for any new directory.
  constexpr mode_t kDirectoryMode = 0777;
  if (::mkdir(path.c_str(), kDirectoryMode) == 0) return true;
  if (errno == EEXIST) return false;
  return Error(ErrorCode::kIo, last_os_error_text());
}

Status rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error(ErrorCode::kIo, last_os_error_text());
  return {};
}

Status sync_file(const std::string& path) { return sync_path(path, O_NOCTTY | O_NONBLOCK); }

Status sync_directory(const std::string& dir) { return sync_path(dir, O_DIRECTORY); }

Result<std::optional<DirectoryLock>> DirectoryLock::try_lock(const std::string& dir) {
  const int fd = open_directory(dir);
  if (fd < 0) return Error(ErrorCode::kIo, last_os_error_text());
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int saved = errno;
    ::close(fd);
    if (saved == EWOULDBLOCK) return std::optional<DirectoryLock>();
    return Error(ErrorCode::kIo, os_error_text(saved));
  }
  return std::optional<DirectoryLock>(DirectoryLock(fd));
}

void DirectoryLock::release() noexcept {
  if (handle_ < 0) return;
  ::close(static_cast<int>(std::exchange(handle_, -1)));
}

void DirectoryLock::remove_and_unlock(const std::string& path) && {
  // The lock is kept until the directory is gone, so no other run can take
  // the directory for a dead run's in between.
  const bool removed = remove_tree(path).ok();
  release();
  // Out of descriptors, the removal may have needed the lock's own.
  if (!removed) (void)remove_tree(path);
}

Result<FileKind> file_kind(const std::string& path, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileKind::kNotFound;
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  if (S_ISREG(st.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
  if (S_ISLNK(st.st_mode)) return FileKind::kSymbolicLink;
  return FileKind::kOther;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::optional<FileTime>> modification_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileTime>();
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::optional<FileTime>(
      FileTime(std::chrono::duration_cast<FileTime::duration>(since_epoch)));
}

Result<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error(ErrorCode::kIo, last_os_error_text());
  return static_cast<std::uint64_t>(st.st_size);
}

Status create_directories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(fs_path(path), ec);
  if (ec) return Error(ErrorCode::kIo, error_code_text(ec));
  return {};
}

Result<std::vector<std::string>> list_directory(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(fs_path(dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(path_text(it->path().filename()));
  }
  if (ec) return Error(ErrorCode::kIo, error_code_text(ec));
  return names;
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error(ErrorCode::kIo, last_os_error_text());
  return {};
}

Result<std::string> temp_directory() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Error(ErrorCode::kIo, error_code_text(ec));
  return path_text(dir);
}

void open_closed_standard_streams(StandardStreams which) {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fd == STDOUT_FILENO && which != StandardStreams::kAll) continue;
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free number, which is `fd` unless a lower one
    // is closed too and was filled first in this loop.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

Status install_termination_cleanup() {
  const sigset_t set = termination_signals();
  if (sigisemptyset(&set)) return {};
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error(ErrorCode::kIo, os_error_text(rc));
  }
  try {
    std::thread(handle_termination_signals, set).detach();
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return Error(ErrorCode::kIo, error_code_text(e.code()));
  }
  return {};
}

}  // namespace tandel::platform
