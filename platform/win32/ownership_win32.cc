/*
 * Decides whether a filesystem entry belongs to the user this process runs as, by comparing the
 * entry's owner SID with the user SID in the process token. An owner that is the built-in
 * Administrators group or Local System also counts when the process itself is a member of
 * Administrators.
 */
#include <utility>
#include <vector>

#include <windows.h>
#include <aclapi.h>

#include "platform/ownership.h"
#include "platform/platform.h"
#include "platform/win32/text_win32.h"

namespace tandel::platform {
namespace {

// The security id of the user this process runs as, in `buffer`.
Result<PSID> process_user(std::vector<unsigned char>& buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Error(ErrorCode::kIo, last_os_error_text());
  }
  DWORD size = 0;
  // Asks only for the size, which this call reports while failing for lack of a buffer.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  const bool read = size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  const DWORD code = GetLastError();
  CloseHandle(token);
  if (!read) return Error(ErrorCode::kIo, os_error_text(static_cast<int>(code)));
  // The SID points into buffer, so it is valid only while the caller's buffer lives.
  return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

bool process_user_is_administrator() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  BOOL member = FALSE;
  // A null token checks the caller's own token, where the group counts only when it is enabled, as
  // it is in an elevated process.
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) &&
         CheckTokenMembership(nullptr, sid, &member) && member;
}

}  // namespace

Result<bool> owned_by_current_user(const std::string& path) {
  std::wstring wide = win32::long_path(path);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                         &owner, nullptr, nullptr, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return Error(ErrorCode::kIo, os_error_text(static_cast<int>(rc)));
  std::vector<unsigned char> buffer;
  auto user = process_user(buffer);
  bool owned = false;
  if (user.ok() && owner != nullptr && IsValidSid(owner)) {
    // Folders an elevated process made belong to the Administrators.
    owned = EqualSid(owner, *user) || ((IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                        IsWellKnownSid(owner, WinLocalSystemSid)) &&
                                       process_user_is_administrator());
  }
  // owner points into descriptor, so it is not used after this.
  LocalFree(descriptor);
  if (!user.ok()) return std::move(user).error();
  return owned;
}

}  // namespace tandel::platform
