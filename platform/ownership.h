// Who owns a file, in the terms git uses to decide whether a repository is
// the user's own.
//
// Threading: any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace tandel::platform {

// Whether the file or folder at `path` (a final link itself, not followed)
// belongs to the user this process runs as. POSIX: its owner is the
// effective user; for root, root's own files, or those of the user that
// sudo ran as (SUDO_UID). Windows: its owner is the process's user, or the
// Administrators or SYSTEM while the process's user is an administrator.
// Errors: the system's (nothing at `path` included).
Result<bool> owned_by_current_user(const std::string& path);

}  // namespace tandel::platform
