/*
 * Tells whether a path, not followed if it is a link, belongs to the effective user. When running
 * as root, it can instead belong to the user whose id SUDO_UID names.
 */
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/ownership.h"
#include "platform/platform.h"

namespace tandel::platform {

Result<bool> owned_by_current_user(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error(ErrorCode::kIo, last_os_error_text());
  uid_t user = ::geteuid();
  if (user == 0) {
    if (st.st_uid == 0) return true;
    // Root through sudo works in the repositories of the user who ran it.
    const char* sudo_uid = std::getenv("SUDO_UID");
    const std::string_view text = sudo_uid != nullptr ? sudo_uid : "";
    unsigned long long value = 0;
    // SUDO_UID must be only decimal digits and fit uid_t. For example, "1000" gives 1000, while an
    // empty value, "10x" or a value beyond uid_t's range gives false.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        value != static_cast<uid_t>(value)) {
      return false;
    }
    user = static_cast<uid_t>(value);
  }
  return st.st_uid == user;
}

}  // namespace tandel::platform
