/*
 * Opens regular files for reading and reads them either whole or at given offsets. open_regular
 * opens a path, refuses directories, pipes and devices, and returns the handle along with the
 * file's size. read_fully reads at explicit offsets in chunks that fit ReadFile's 32-bit count.
 * read_regular_file uses both for one whole read and then closes the handle. RegularFileReader
 * keeps the handle and serves reads at offsets until it is destroyed or moved from.
 */
#include <utility>

#include <windows.h>

#include "platform/platform.h"
#include "platform/regular_file.h"
#include "platform/win32/text_win32.h"

namespace tandel::platform {
namespace {

Error not_regular() { return Error(ErrorCode::kInvalidArgument, "not a regular file"); }

// Reads at most this much per call: ReadFile counts in 32 bits.
constexpr DWORD kReadChunkBytes = DWORD{1} << 30;

// A handle of the regular file at `path` and its size; nothing when no file
// of that name exists.
Result<std::optional<std::pair<HANDLE, std::uint64_t>>> open_regular(const std::string& path) {
  using Opened = std::optional<std::pair<HANDLE, std::uint64_t>>;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open; a pipe or
  // a device does, and is told apart by its type before anything is read.
  const HANDLE handle = CreateFileW(win32::long_path(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A missing file or missing folder on the way is not an error here; the result is empty.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Opened();
    if (code == ERROR_ACCESS_DENIED) {
      // A directory fails to open with access denied, so its attributes separate it from a file
      // this user may not read.
      const DWORD attributes = GetFileAttributesW(win32::long_path(path).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return not_regular();
      }
    }
    return Error(ErrorCode::kIo, os_error_text(static_cast<int>(code)));
  }
  // On every refusal the handle is closed here; on success the caller owns it.
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    return not_regular();
  }
  // Joins the two 32-bit halves of the size reported by the file information.
  const ULONGLONG size = (ULONGLONG{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return Opened(std::pair(handle, static_cast<std::uint64_t>(size)));
}

// Reads into `buffer` from `offset` until it is full or the file ends;
// returns how many bytes came.
Result<std::size_t> read_fully(HANDLE handle, std::uint64_t offset, char* buffer,
                               std::size_t length) {
  std::size_t filled = 0;
  while (filled < length) {
    const std::size_t left = length - filled;
    // Long reads are split into pieces of at most 1 GiB, e.g. 2.5 GiB takes three reads.
    const DWORD want = left < kReadChunkBytes ? static_cast<DWORD>(left) : kReadChunkBytes;
    const std::uint64_t at = offset + filled;
    // The offset in OVERLAPPED makes each read positional, independent of the handle's file
    // pointer.
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!ReadFile(handle, buffer + filled, want, &got, &position)) {
      const DWORD code = GetLastError();
      // Reading at or past the end fails with ERROR_HANDLE_EOF. Like a zero-byte read, it ends the
      // loop and returns what was filled.
      if (code == ERROR_HANDLE_EOF) break;
      return Error(ErrorCode::kIo, os_error_text(static_cast<int>(code)));
    }
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

}  // namespace

Result<std::optional<std::string>> read_regular_file(const std::string& path) {
  ASSIGN_OR_RETURN(opened, open_regular(path));
  // A missing file gives an empty optional, not an error.
  if (!opened) return std::optional<std::string>();
  const auto [handle, size] = *opened;
  // Reads no more than the size found at open, even if the file has grown since.
  std::string content(static_cast<std::size_t>(size), '\0');
  auto filled = read_fully(handle, 0, content.data(), content.size());
  CloseHandle(handle);
  if (!filled.ok()) return std::move(filled).error();
  content.resize(*filled);  // cut short since
  return std::optional<std::string>(std::move(content));
}

Result<RegularFileReader> RegularFileReader::open(const std::string& path) {
  ASSIGN_OR_RETURN(opened, open_regular(path));
  // Unlike read_regular_file, a missing file is an error here.
  if (!opened) return Error(ErrorCode::kIo, os_error_text(ERROR_FILE_NOT_FOUND));
  // The handle is stored as an integer, and -1 marks a reader that holds none, as after a move.
  return RegularFileReader(reinterpret_cast<std::intptr_t>(opened->first), opened->second);
}

RegularFileReader::RegularFileReader(RegularFileReader&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(other.size_) {}

RegularFileReader& RegularFileReader::operator=(RegularFileReader&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    // size_ is copied; other keeps its old size but no handle.
    size_ = other.size_;
  }
  return *this;
}

RegularFileReader::~RegularFileReader() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<std::string> RegularFileReader::read_at(std::uint64_t offset, std::size_t length) const {
  std::string bytes(length, '\0');
  ASSIGN_OR_RETURN(filled,
                   read_fully(reinterpret_cast<HANDLE>(handle_), offset, bytes.data(), length));
  // Fewer bytes than asked, e.g. when reading past the end, is an error, so a success always holds
  // exactly length bytes.
  if (filled < length) return Error(ErrorCode::kIo, "file cut short");
  return bytes;
}

}  // namespace tandel::platform
