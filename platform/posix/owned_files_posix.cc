/*
 * Removes directory trees and single files on POSIX while guarding against names being swapped
 * between checks. remove_tree unlinks a file directly, or walks a directory through open
 * descriptors and removes each entry relative to its open parent. HeldFile opens a regular file
 * only if its device and inode match an expected FileIdentity, and keeps that descriptor. Later it
 * deletes the name only if the name still points at that same file.
 */
#include <cerrno>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/owned_files.h"
#include "platform/platform.h"

namespace tandel::platform {
namespace {

Error entry_error(const std::string& path, int code) {
  return Error(ErrorCode::kIo, "cannot remove " + path + ": " + os_error_text(code));
}

// Removes everything in the open folder `dir` (named `path` for errors),
// entry by entry relative to it, so that no name is looked up again
// through a link swapped in meanwhile. Closes `dir`.
Status remove_folder_contents(int dir, const std::string& path) {
  // On success fdopendir takes over dir, so closedir below closes it. On failure the descriptor is
  // still ours and is closed by hand.
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    const int code = errno;
    ::close(dir);
    return entry_error(path, code);
  }
  Status status;
  // readdir returns null both at the end and on error, so errno is zeroed before the loop and
  // after each handled entry to tell the two apart.
  errno = 0;
  while (dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    // Unlinking a directory fails with EISDIR on Linux and EPERM under POSIX; any other error
    // stops the walk.
    if (errno != EISDIR && errno != EPERM) {
      status = entry_error(child, errno);
      break;
    }
    // With O_NOFOLLOW, a link put in the entry's place fails to open instead of leading the walk
    // out of the tree.
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      status = entry_error(child, errno);
      break;
    }
    // The recursive call closes sub, whether it succeeds or fails.
    status = remove_folder_contents(sub, child);
    if (!status.ok()) break;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
      status = entry_error(child, errno);
      break;
    }
    // Calls that failed inside this iteration set errno, and that must not be read as a readdir
    // error.
    errno = 0;
  }
  // A null from readdir with errno set is a read error, reported against the folder.
  if (status.ok() && errno != 0) status = entry_error(path, errno);
  ::closedir(stream);
  return status;
}

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<HeldFile> HeldFile::hold(const std::string& path, const FileIdentity& identity) {
  // O_NONBLOCK: a FIFO swapped in meanwhile must not hold the caller up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The checks use the open descriptor, so the identity compared is that of the file actually
  // opened, whatever the name points to later.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || identity_of(st) != identity) {
    ::close(fd);
    return std::nullopt;
  }
  return HeldFile(fd, identity);
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), identity_(other.identity_) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    identity_ = other.identity_;
  }
  return *this;
}

HeldFile::~HeldFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// lstat keeps a link under the name from being followed. The result is false, not an error, when
// the name is gone, is not a regular file or is another file. It is true only when this call
// removed the name.
Result<bool> HeldFile::delete_name(const std::string& path) const {
  struct stat st {};
  if (handle_ < 0 || ::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || identity_of(st) != identity_) return false;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  return true;
}

Status remove_tree(const std::string& path) {
  // A path that is already missing counts as removed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return entry_error(path, errno);
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return entry_error(path, errno);
  RETURN_IF_ERROR(remove_folder_contents(dir, path));
  // ENOENT is accepted here, in case the folder vanished between emptying and removal.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return entry_error(path, errno);
  return {};
}

std::uint32_t hard_link_count(const std::string& path) {
  struct stat st {};
  // A missing path or a non-regular file gives 0.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint32_t>(st.st_nlink);
}

}  // namespace tandel::platform
