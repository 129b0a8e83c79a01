#include "platform/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#endif

#include "platform/files.h"
#include "platform/platform.h"
#ifdef _WIN32
#include "platform/win32/text_win32.h"
#endif

namespace tandel::platform {
namespace {

std::FILE* open_file(const std::string& path, bool for_writing) {
#ifdef _WIN32
  return ::_wfopen(win32::long_path(path).c_str(), for_writing ? L"wb" : L"rb");
#else
  return std::fopen(path.c_str(), for_writing ? "wb" : "rb");
#endif
}

// Creates the file, which must not exist yet, for writing.
std::FILE* create_new_file(const std::string& path) {
#ifdef _WIN32
  const int fd = ::_wopen(win32::long_path(path).c_str(),
                          _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* file = ::_fdopen(fd, "wb");
  if (file == nullptr) ::_close(fd);
  return file;
#else
  return std::fopen(path.c_str(), "wbx");
#endif
}

std::FILE* open_for_update(const std::string& path) {
#ifdef _WIN32
  return ::_wfopen(win32::long_path(path).c_str(), L"r+b");
#else
  return std::fopen(path.c_str(), "r+b");
#endif
}

int seek_from(std::FILE* file, std::uint64_t position, int origin) {
#ifdef _WIN32
  return ::_fseeki64(file, static_cast<__int64>(position), origin);
#else
  return ::fseeko(file, static_cast<off_t>(position), origin);
#endif
}

// Writes from this size on skip the buffer.
constexpr std::size_t kDirectWriteBytes = std::size_t{16} << 10;

// The failure of the C runtime call just made. On Windows the runtime keeps
// the system's code of a failed system call beside its errno, and that one
// is the more exact; elsewhere errno is the system's code.
tandel::Error errno_error() {
#ifdef _WIN32
  if (_doserrno != 0) return tandel::Error(os_error_text(static_cast<int>(_doserrno)));
#endif
  return tandel::Error(errno_text(errno));
}

// Clears the error state that errno_error reads, before a C runtime call.
void clear_errno() {
  errno = 0;
#ifdef _WIN32
  _doserrno = 0;
#endif
}

}  // namespace

BufferedFileWriter::BufferedFileWriter(std::unique_ptr<std::FILE, FileCloser> file,
                                       std::size_t buffer_size)
    : file_(std::move(file)),
      // Left uninitialised: the buffer is large and most of it may never be used.
      buffer_(new std::uint8_t[buffer_size]),
      capacity_(buffer_size) {}

tandel::Result<BufferedFileWriter> BufferedFileWriter::create(const std::string& path,
                                                              std::size_t buffer_size) {
  clear_errno();
  std::unique_ptr<std::FILE, FileCloser> file(open_file(path, true));
  if (!file) return errno_error();
  // Every write goes through our own buffer; a second one in stdio would only copy.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return BufferedFileWriter(std::move(file), buffer_size == 0 ? 1 : buffer_size);
}

tandel::Result<BufferedFileWriter> BufferedFileWriter::append_to(const std::string& path,
                                                                 std::size_t buffer_size) {
  clear_errno();
  std::unique_ptr<std::FILE, FileCloser> file(open_for_update(path));
  if (!file) return errno_error();
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  clear_errno();
  if (seek_from(file.get(), 0, SEEK_END) != 0) return errno_error();
  return BufferedFileWriter(std::move(file), buffer_size == 0 ? 1 : buffer_size);
}

tandel::Status BufferedFileWriter::write(std::span<const std::uint8_t> bytes) {
  // An empty span may carry no pointer at all, which memcpy must not see.
  if (bytes.empty()) return {};
  // Large writes go to the file as they are: copying them would only touch
  // buffer pages (fresh ones fault in one by one) for no fewer system calls.
  const bool direct = bytes.size() >= std::min(capacity_, kDirectWriteBytes);
  if (direct || bytes.size() > capacity_ - used_) {
    RETURN_IF_ERROR(flush());
    if (direct || bytes.size() >= capacity_) {
      clear_errno();
      if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
        return errno_error();
      }
      return {};
    }
  }
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

tandel::Status BufferedFileWriter::start_writeback() {
  RETURN_IF_ERROR(flush());
#ifdef SYNC_FILE_RANGE_WRITE
  // Advisory: a failure here leaves the data to the later sync.
  (void)::sync_file_range(::fileno(file_.get()), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  return {};
}

tandel::Status BufferedFileWriter::flush() {
  if (used_ == 0) return {};
  clear_errno();
  const std::size_t written = std::fwrite(buffer_.get(), 1, used_, file_.get());
  if (written != used_) {
    // Keep what did not reach the file, so a later flush does not repeat bytes.
    std::memmove(buffer_.get(), buffer_.get() + written, used_ - written);
    used_ -= written;
    return errno_error();
  }
  used_ = 0;
  return {};
}

tandel::Status BufferedFileWriter::seek(std::uint64_t position) {
  RETURN_IF_ERROR(flush());
  return seek_file(file_.get(), position);
}

tandel::Status BufferedFileWriter::close() {
  RETURN_IF_ERROR(flush());
  clear_errno();
  if (std::fclose(file_.release()) != 0) return errno_error();
  return {};
}

tandel::Result<std::FILE*> open_for_reading(const std::string& path) {
  clear_errno();
  std::FILE* file = open_file(path, false);
  if (file == nullptr) return errno_error();
  return file;
}

tandel::Status seek_file(std::FILE* file, std::uint64_t position) {
  clear_errno();
  if (seek_from(file, position, SEEK_SET) != 0) return errno_error();
  return {};
}

tandel::Result<std::string> read_file(const std::string& path) {
  ASSIGN_OR_RETURN(file, open_for_reading(path));
  std::string content;
  char chunk[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
    content.append(chunk, n);
    if (n < sizeof chunk) break;
  }
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) return tandel::Error(errno_text(error));
  return content;
}

tandel::Status write_file(const std::string& path, std::string_view content) {
  ASSIGN_OR_RETURN(writer, BufferedFileWriter::create(path, content.size()));
  RETURN_IF_ERROR(writer.write(content));
  return writer.close();
}

tandel::Status write_new_file(const std::string& path, std::string_view content) {
  clear_errno();
  std::FILE* file = create_new_file(path);
  if (file == nullptr) return errno_error();
  clear_errno();
  const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  tandel::Status status;
  if (!written) status = errno_error();
  clear_errno();
  if (std::fclose(file) != 0 && status.ok()) status = errno_error();
  // Made here and not written in full: nobody else's.
  if (!status.ok()) (void)remove_file(path);
  return status;
}

std::string error_code_text(const std::error_code& code) {
  if (code.category() == std::system_category()) return os_error_text(code.value());
  if (code.category() == std::generic_category()) return errno_text(code.value());
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

}  // namespace tandel::platform
