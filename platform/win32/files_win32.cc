#include <filesystem>
#include <system_error>
#include <utility>

#include <windows.h>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/win32/text_win32.h"

namespace tandel::platform {
namespace {

// The exit code of a process ended by Ctrl+C (STATUS_CONTROL_C_EXIT).
constexpr UINT kControlCExitCode = 0xC000013A;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI handle_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      internal::remove_termination_directories();
      ExitProcess(kControlCExitCode);
    default:
      return FALSE;
  }
}

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

Result<bool> create_directory(const std::string& path) {
  if (CreateDirectoryW(win32::widen(path).c_str(), nullptr)) return true;
  if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
  return Error(ErrorCode::kIo, last_os_error_text());
}

Status rename_path(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win32::widen(from).c_str(), win32::widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  return {};
}

Status sync_file(const std::string& path) {
  const HANDLE handle = CreateFileW(win32::widen(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Error(ErrorCode::kIo, last_os_error_text());
  const bool flushed = FlushFileBuffers(handle);
  const std::string error = flushed ? std::string() : last_os_error_text();
  CloseHandle(handle);
  if (!flushed) return Error(ErrorCode::kIo, error);
  return {};
}

Status sync_directory(const std::string& dir) {
  const DWORD attributes = GetFileAttributesW(win32::widen(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Error(ErrorCode::kIo, last_os_error_text());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error(ErrorCode::kIo, os_error_text(ERROR_DIRECTORY));
  }
  return {};
}

// The holder asks for reading and adding entries and lets others only read
// and delete, so a second holder's open, which asks for the same, fails with
// a sharing violation. The directory can still be renamed and removed.
// Only a directory itself is locked: the entry is opened without following a
// reparse point (a link or a junction), and a file or a reparse point is
// refused with ERROR_DIRECTORY.
Result<std::optional<DirectoryLock>> DirectoryLock::try_lock(const std::string& dir) {
  const HANDLE handle =
      CreateFileW(win32::widen(dir).c_str(), FILE_LIST_DIRECTORY | FILE_ADD_FILE,
                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SHARING_VIOLATION) return std::optional<DirectoryLock>();
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(handle);
    return Error(ErrorCode::kIo, os_error_text(ERROR_DIRECTORY));
  }
  return std::optional<DirectoryLock>(DirectoryLock(reinterpret_cast<std::intptr_t>(handle)));
}

void DirectoryLock::release() noexcept {
  if (handle_ == -1) return;
  CloseHandle(as_handle(std::exchange(handle_, -1)));
}

void DirectoryLock::remove_and_unlock(const std::string& path) && {
  // Windows removes a directory only once no handle to it is open, so the
  // lock is given up first.
  release();
  std::error_code ignored;
  std::filesystem::remove_all(internal::utf8_path(path), ignored);
}

void open_closed_standard_streams(StandardStreams) {}

Status install_termination_cleanup() {
  if (!SetConsoleCtrlHandler(handle_console_event, TRUE)) {
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  return {};
}

}  // namespace tandel::platform
