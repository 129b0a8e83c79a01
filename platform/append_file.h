// A file opened for appending, for logs that several processes write.
#pragma once

#include <cstdio>
#include <string>

#include "base/error.h"

namespace tandel::platform {

// Opens the file at `path` (UTF-8) for appending in binary mode, created when
// missing; the caller closes it with std::fclose. Errors: the system's text
// for its own code (Windows: the code of the failed CreateFileW, not the C
// runtime's errno).
Result<std::FILE*> open_for_appending(const std::string& path);

}  // namespace tandel::platform
