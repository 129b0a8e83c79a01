// How veltoctl ends when it cannot go on: the exit status when an internal
// invariant breaks, and the message of a run that ran out of memory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tandel::velto {

inline constexpr int kInvariantExitStatus = 101;

// The result line's error when memory could not be had.
inline constexpr std::string_view kOutOfMemory = "out of memory";

// The error that a caught std::bad_alloc becomes.
inline tandel::Error out_of_memory_error() {
  return tandel::Error(tandel::ErrorCode::kResourceExhausted, std::string(kOutOfMemory));
}

}  // namespace tandel::velto
