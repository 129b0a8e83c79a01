#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/append_file.h"
#include "platform/platform.h"

namespace tandel::platform {

AppendFile::~AppendFile() { close(); }

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

void AppendFile::close() {
  if (handle_ != kClosed) ::close(static_cast<int>(std::exchange(handle_, kClosed)));
}

Result<AppendFile> AppendFile::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return nul_in_path_error();
  // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting for
  // one; one with a reader opens, and fstat turns it away below.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return Error(ErrorCode::kIo, last_os_error_text());
  AppendFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(ErrorCode::kIo, last_os_error_text());
  if (!S_ISREG(st.st_mode)) return Error(ErrorCode::kInvalidArgument, "not a regular file");
  return file;
}

Status AppendFile::append(std::string_view bytes) {
  const int fd = static_cast<int>(handle_);
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error(ErrorCode::kIo, last_os_error_text());
  if (static_cast<std::size_t>(n) == bytes.size()) return {};
  // A short write to a regular file means the disk (or the file size limit)
  // is full. The offset of an O_APPEND descriptor sits just past what landed:
  // cut it off while it is still the file's end.
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (end >= n && ::fstat(fd, &st) == 0 && st.st_size == end) {
    static_cast<void>(::ftruncate(fd, end - n));
  }
  return Error(ErrorCode::kResourceExhausted, os_error_text(ENOSPC));
}

}  // namespace tandel::platform
