// Reading a file that something other than this program put in place (a
// repository's files, for one), where a FIFO, a device or a link to one may
// stand instead of the file.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace tandel::platform {

// The content of the regular file at `path` (UTF-8; links followed): read
// without waiting for a writer and no further than the size the file had
// when it was opened. Nothing when no file of that name exists. Anything else
// at `path` (a FIFO, a device, a socket, a directory) is never read and gives
// an error of code kInvalidArgument; a failed open or read gives the
// system's error, code kIo.
Result<std::optional<std::string>> read_regular_file(const std::string& path);

}  // namespace tandel::platform
