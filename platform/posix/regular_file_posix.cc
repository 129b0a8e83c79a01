#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/regular_file.h"

namespace tandel::platform {
namespace {

Error not_regular() { return Error(ErrorCode::kInvalidArgument, "not a regular file"); }

}  // namespace

Result<std::optional<std::string>> read_regular_file(const std::string& path) {
  // Looked at before it is opened: opening a device can act on it.
  struct stat named;
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  if (!S_ISREG(named.st_mode)) return not_regular();
  // Without O_NONBLOCK, a FIFO put in the file's place since would hold the
  // open until some writer came.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  struct stat opened;
  if (::fstat(fd, &opened) != 0) {
    const int saved = errno;
    ::close(fd);
    return Error(ErrorCode::kIo, os_error_text(saved));
  }
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    return not_regular();
  }
  std::string content(static_cast<std::size_t>(opened.st_size), '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      return Error(ErrorCode::kIo, os_error_text(saved));
    }
    if (n == 0) break;  // cut short since
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  content.resize(filled);
  return std::optional<std::string>(std::move(content));
}

}  // namespace tandel::platform
