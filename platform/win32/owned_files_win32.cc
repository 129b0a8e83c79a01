/*
 * Removes files and folders on Windows while checking that an entry is still the file expected.
 * HeldFile::hold checks that a path is a regular disk file with a given volume serial and file
 * index, but keeps no handle open. HeldFile::delete_name later reopens the name without following
 * reparse points and marks it for deletion only if that identity still matches. remove_tree
 * deletes a tree depth first, clearing read-only flags on the way, and Handle closes the handles
 * these functions open when it leaves scope.
 */
#include <windows.h>
// After windows.h, which they need.
#include <string>
#include <utility>

#include "platform/owned_files.h"
#include "platform/platform.h"
#include "platform/win32/text_win32.h"

namespace tandel::platform {
namespace {

using win32::widen;

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  // Both values count as empty: CreateFileW fails with INVALID_HANDLE_VALUE, other calls with
  // null.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Opens the entry itself: a reparse point is not followed, and a folder
// can be opened too.
HANDLE open_entry(const std::wstring& path, DWORD access) {
  // Every sharing mode is granted so the open is not refused because others have the entry open.
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

Error entry_error(const std::string& path, DWORD code) {
  return Error(ErrorCode::kIo,
               "cannot remove " + path + ": " + os_error_text(static_cast<int>(code)));
}

// Only these two codes mean the entry is gone; remove_tree treats them as success.
bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Whether the open `file` is a file on disk, not a folder nor a reparse
// point, with the identity `identity`.
bool is_regular_file(HANDLE file, const FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  // Pipes, devices and entries whose information cannot be read are not regular files.
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)) return false;
  // The file index joins two 32-bit halves: high 1 and low 2 give 0x100000002.
  const FileIdentity found{
      info.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
         found == identity;
}

}  // namespace

// Unlike delete_name, this open follows links, and without FILE_FLAG_BACKUP_SEMANTICS a folder
// fails to open.
std::optional<HeldFile> HeldFile::hold(const std::string& path, const FileIdentity& identity) {
  HANDLE file = CreateFileW(win32::long_path(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  const bool regular = is_regular_file(file, identity);
  CloseHandle(file);
  if (!regular) return std::nullopt;
  // The handle slot only tells a moved-from object: nothing is held.
  return HeldFile(0, identity);
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), identity_(other.identity_) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  handle_ = std::exchange(other.handle_, -1);
  identity_ = other.identity_;
  return *this;
}

HeldFile::~HeldFile() = default;

Result<bool> HeldFile::delete_name(const std::string& path) const {
  // A moved-from object deletes nothing and reports false.
  if (handle_ == -1) return false;
  Handle file(open_entry(win32::long_path(path), DELETE | FILE_READ_ATTRIBUTES));
  // A missing entry, a link, a folder or a file replaced since hold all give false rather than an
  // error.
  if (!file.valid() || !is_regular_file(file.get(), identity_)) return false;
  // The name goes away once the last handle to it closes, here when file leaves scope.
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                  sizeof disposition)) {
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  return true;
}

Status remove_tree(const std::string& path) {
  const std::wstring wide = win32::long_path(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (missing(code)) return {};
    return entry_error(path, code);
  }
  // The delete below refuses a read-only entry; a failure to clear the flag is left for that
  // delete to report.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A junction or a folder link is a folder entry of its own: removed
  // without looking inside.
  if (folder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW found{};
    // A folder that cannot be listed is still removed below, and that removal reports any failure.
    HANDLE search = FindFirstFileW((wide + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      Status status;
      do {
        const std::wstring name = found.cFileName;
        // In a do-while, continue goes to the loop condition, so FindNextFileW still runs for
        // these names.
        if (name == L"." || name == L"..") continue;
        status = remove_tree(path + "\\" + win32::narrow(name));
      } while (status.ok() && FindNextFileW(search, &found));
      FindClose(search);
      RETURN_IF_ERROR(status);
    }
  }
  // A reparse-point folder also goes through RemoveDirectoryW, which removes the link and leaves
  // its target.
  const BOOL removed = folder ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str());
  if (!removed) {
    const DWORD code = GetLastError();
    // Missing here means the entry went away meanwhile, which counts as done.
    if (!missing(code)) return entry_error(path, code);
  }
  return {};
}

std::uint32_t hard_link_count(const std::string& path) {
  Handle file(open_entry(win32::long_path(path), FILE_READ_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    // Zero covers anything unopenable or not a plain disk file.
    return 0;
  }
  return static_cast<std::uint32_t>(info.nNumberOfLinks);
}

}  // namespace tandel::platform
