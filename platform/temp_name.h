// Random parts for the names of temporary files and directories, drawn from
// the system's random source so that concurrent runs pick different names.
// Creating the file or directory exclusively stays with the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace tandel::platform {

// `length` characters drawn uniformly from A-Z, a-z and 0-9.
Result<std::string> random_alphanumeric(std::size_t length);

// One value drawn from the system's random source.
Result<std::uint64_t> random_u64();

}  // namespace tandel::platform
