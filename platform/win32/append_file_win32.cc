#include <utility>

#include <windows.h>

#include "platform/append_file.h"
#include "platform/platform.h"
#include "platform/win32/text_win32.h"

namespace tandel::platform {

namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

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
  if (handle_ != kClosed) ::CloseHandle(as_handle(std::exchange(handle_, kClosed)));
}

Result<AppendFile> AppendFile::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return nul_in_path_error();
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of
  // the file, whoever else appends. A folder fails to open without
  // FILE_FLAG_BACKUP_SEMANTICS; a pipe or a device opens without waiting and
  // is turned away by its type below.
  HANDLE handle = ::CreateFileW(win32::long_path(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Error(ErrorCode::kIo, last_os_error_text());
  AppendFile file(reinterpret_cast<std::intptr_t>(handle));
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    return Error(ErrorCode::kInvalidArgument, "not a regular file");
  }
  return file;
}

Status AppendFile::append(std::string_view bytes) {
  DWORD written = 0;
  if (!::WriteFile(as_handle(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr)) {
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  // NTFS reserves the space of an extending write before it writes, so a
  // full disk fails the whole write; a short count is reported all the same.
  if (written != bytes.size()) {
    return Error(ErrorCode::kResourceExhausted, os_error_text(ERROR_DISK_FULL));
  }
  return {};
}

}  // namespace tandel::platform
