#include <windows.h>

#include "platform/platform.h"
#include "platform/regular_file.h"
#include "platform/win32/text_win32.h"

namespace tandel::platform {
namespace {

Error not_regular() { return Error(ErrorCode::kInvalidArgument, "not a regular file"); }

// Reads at most this much per call: ReadFile counts in 32 bits.
constexpr DWORD kReadChunkBytes = DWORD{1} << 30;

}  // namespace

Result<std::optional<std::string>> read_regular_file(const std::string& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open; a pipe or
  // a device does, and is told apart by its type before anything is read.
  const HANDLE handle = CreateFileW(win32::long_path(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>();
    }
    if (code == ERROR_ACCESS_DENIED) {
      const DWORD attributes = GetFileAttributesW(win32::long_path(path).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return not_regular();
      }
    }
    return Error(ErrorCode::kIo, os_error_text(static_cast<int>(code)));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    return not_regular();
  }
  const ULONGLONG size = (ULONGLONG{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  std::string content(static_cast<std::size_t>(size), '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const std::size_t left = content.size() - filled;
    const DWORD want = left < kReadChunkBytes ? static_cast<DWORD>(left) : kReadChunkBytes;
    DWORD got = 0;
    if (!ReadFile(handle, content.data() + filled, want, &got, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(handle);
      return Error(ErrorCode::kIo, os_error_text(static_cast<int>(code)));
    }
    if (got == 0) break;  // cut short since
    filled += got;
  }
  CloseHandle(handle);
  content.resize(filled);
  return std::optional<std::string>(std::move(content));
}

}  // namespace tandel::platform
