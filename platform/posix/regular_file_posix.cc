#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/regular_file.h"

namespace tandel::platform {
namespace {

Error not_regular() { return Error(ErrorCode::kInvalidArgument, "not a regular file"); }

// A descriptor of the regular file at `path` and its size; nothing when no
// file of that name exists.
Result<std::optional<std::pair<int, std::uint64_t>>> open_regular(const std::string& path) {
  using Opened = std::optional<std::pair<int, std::uint64_t>>;
  // Looked at before it is opened: opening a device can act on it.
  struct stat named;
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Opened();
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
    if (errno == ENOENT || errno == ENOTDIR) return Opened();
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
  return Opened(std::pair(fd, static_cast<std::uint64_t>(opened.st_size)));
}

// Reads into `buffer` from `offset` until it is full or the file ends;
// returns how many bytes came.
Result<std::size_t> read_fully(int fd, std::uint64_t offset, char* buffer, std::size_t length) {
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t n =
        ::pread(fd, buffer + filled, length - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(ErrorCode::kIo, last_os_error_text());
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

}  // namespace

Result<std::optional<std::string>> read_regular_file(const std::string& path) {
  ASSIGN_OR_RETURN(opened, open_regular(path));
  if (!opened) return std::optional<std::string>();
  const auto [fd, size] = *opened;
  std::string content(static_cast<std::size_t>(size), '\0');
  auto filled = read_fully(fd, 0, content.data(), content.size());
  ::close(fd);
  if (!filled.ok()) return std::move(filled).error();
  content.resize(*filled);  // cut short since
  return std::optional<std::string>(std::move(content));
}

Result<RegularFileReader> RegularFileReader::open(const std::string& path) {
  ASSIGN_OR_RETURN(opened, open_regular(path));
  if (!opened) return Error(ErrorCode::kIo, os_error_text(ENOENT));
  return RegularFileReader(opened->first, opened->second);
}

RegularFileReader::RegularFileReader(RegularFileReader&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(other.size_) {}

RegularFileReader& RegularFileReader::operator=(RegularFileReader&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
  }
  return *this;
}

RegularFileReader::~RegularFileReader() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<std::string> RegularFileReader::read_at(std::uint64_t offset, std::size_t length) const {
  std::string bytes(length, '\0');
  ASSIGN_OR_RETURN(filled, read_fully(static_cast<int>(handle_), offset, bytes.data(), length));
  if (filled < length) return Error(ErrorCode::kIo, "file cut short");
  return bytes;
}

}  // namespace tandel::platform
