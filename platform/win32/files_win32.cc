#include <chrono>
#include <cstdint>
#include <optional>
#include <ratio>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include "platform/files.h"
#include "platform/owned_files.h"
#include "platform/platform.h"
#include "platform/win32/text_win32.h"

namespace tandel::platform {
namespace {

// FILETIME counts 100 ns ticks from 1601-01-01 UTC; this many of them lie
// before the system clock's epoch, 1970-01-01 UTC.
constexpr std::int64_t kFileTimeTicksBeforeUnixEpoch = 116444736000000000;
using FileTimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;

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

Error last_error() { return Error(ErrorCode::kIo, last_os_error_text()); }

bool not_found(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
         code == ERROR_INVALID_NAME || code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

// Opens what the extended path `path` names, following every link, for its
// attributes alone: asking for no access opens what could not be read too,
// and a pipe or device without side effects.
HANDLE open_followed(const std::wstring& path) {
  return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::optional<FileTime> system_time(const FILETIME& time) {
  const auto ticks =
      static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
  return FileTime(std::chrono::duration_cast<FileTime::duration>(
      FileTimeTicks(ticks - kFileTimeTicksBeforeUnixEpoch)));
}

// The parent of the extended path `path`, or nothing where `path` is a root
// ("\\?\C:\", "\\?\UNC\server\share") or has no parent.
std::optional<std::wstring> parent_path(const std::wstring& path) {
  // Where the root ends: the separator after the drive, or after the share.
  std::size_t root_end = std::wstring::npos;
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    root_end = path.find(L'\\', 8);
    if (root_end != std::wstring::npos) root_end = path.find(L'\\', root_end + 1);
  } else if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) {
    root_end = path.find(L'\\', 4);
  }
  const std::size_t sep = path.find_last_of(L'\\');
  if (root_end == std::wstring::npos || sep == std::wstring::npos || sep < root_end ||
      path.size() <= root_end + 1) {
    return std::nullopt;
  }
  return path.substr(0, sep == root_end ? sep + 1 : sep);
}

// Creates the directory `path` (an extended path) and its missing parents.
DWORD create_directories_wide(const std::wstring& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return ERROR_SUCCESS;
  DWORD code = GetLastError();
  if (code == ERROR_PATH_NOT_FOUND) {
    const std::optional<std::wstring> parent = parent_path(path);
    if (!parent) return code;
    code = create_directories_wide(*parent);
    if (code != ERROR_SUCCESS) return code;
    if (CreateDirectoryW(path.c_str(), nullptr)) return ERROR_SUCCESS;
    code = GetLastError();
  }
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
    // A drive's root or a directory made meanwhile, or a directory that the
    // user may not add to but that exists: fine when it is a directory.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return ERROR_SUCCESS;
    }
  }
  return code;
}

}  // namespace

Result<FileKind> file_kind(const std::string& path, bool follow_links) {
  const std::wstring wide = win32::long_path(path);
  if (!follow_links) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
      if (not_found(GetLastError())) return FileKind::kNotFound;
      return last_error();
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return FileKind::kSymbolicLink;
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::kDirectory;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::kOther;
    return FileKind::kRegular;
  }
  const HANDLE handle = open_followed(wide);
  if (handle == INVALID_HANDLE_VALUE) {
    if (not_found(GetLastError())) return FileKind::kNotFound;
    return last_error();
  }
  FileKind kind = FileKind::kOther;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info)) {
    kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kDirectory
                                                                   : FileKind::kRegular;
  }
  CloseHandle(handle);
  return kind;
}

bool is_directory(const std::string& path) {
  const auto kind = file_kind(path, true);
  return kind.ok() && *kind == FileKind::kDirectory;
}

Result<std::optional<FileTime>> modification_time(const std::string& path) {
  const std::wstring wide = win32::long_path(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    if (not_found(GetLastError())) return std::optional<FileTime>();
    return last_error();
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return system_time(data.ftLastWriteTime);
  }
  // The attributes are the link's own: what it leads to is opened instead.
  const HANDLE handle = open_followed(wide);
  if (handle == INVALID_HANDLE_VALUE) {
    if (not_found(GetLastError())) return std::optional<FileTime>();
    return last_error();
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(handle, &info);
  const DWORD code = GetLastError();
  CloseHandle(handle);
  if (!known) return Error(ErrorCode::kIo, os_error_text(static_cast<int>(code)));
  return system_time(info.ftLastWriteTime);
}

Result<std::uint64_t> file_size(const std::string& path) {
  const HANDLE handle = open_followed(win32::long_path(path));
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  LARGE_INTEGER size{};
  const bool known = GetFileSizeEx(handle, &size);
  const DWORD code = GetLastError();
  CloseHandle(handle);
  if (!known) return Error(ErrorCode::kIo, os_error_text(static_cast<int>(code)));
  return static_cast<std::uint64_t>(size.QuadPart);
}

Status create_directories(const std::string& path) {
  const DWORD code = create_directories_wide(win32::long_path(path));
  if (code != ERROR_SUCCESS) return Error(ErrorCode::kIo, os_error_text(static_cast<int>(code)));
  return {};
}

Result<std::vector<std::string>> list_directory(const std::string& dir) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileExW((win32::long_path(dir) + L"\\*").c_str(), FindExInfoBasic,
                                         &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return last_error();
  std::vector<std::string> names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(win32::narrow(name));
  } while (FindNextFileW(search, &found));
  const DWORD code = GetLastError();
  FindClose(search);
  if (code != ERROR_NO_MORE_FILES) {
    return Error(ErrorCode::kIo, os_error_text(static_cast<int>(code)));
  }
  return names;
}

Status remove_file(const std::string& path) {
  if (!DeleteFileW(win32::long_path(path).c_str())) return last_error();
  return {};
}

Result<std::string> temp_directory() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return last_error();
  return win32::narrow(std::wstring_view(buffer, n));
}

Result<bool> create_directory(const std::string& path) {
  if (CreateDirectoryW(win32::long_path(path).c_str(), nullptr)) return true;
  if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
  return Error(ErrorCode::kIo, last_os_error_text());
}

Status rename_path(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win32::long_path(from).c_str(), win32::long_path(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  return {};
}

Status sync_file(const std::string& path) {
  const HANDLE handle = CreateFileW(win32::long_path(path).c_str(), GENERIC_WRITE,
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
  const DWORD attributes = GetFileAttributesW(win32::long_path(dir).c_str());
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
      CreateFileW(win32::long_path(dir).c_str(), FILE_LIST_DIRECTORY | FILE_ADD_FILE,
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
  (void)remove_tree(path);
}

void open_closed_standard_streams(StandardStreams) {}

Status install_termination_cleanup() {
  if (!SetConsoleCtrlHandler(handle_console_event, TRUE)) {
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  return {};
}

}  // namespace tandel::platform
