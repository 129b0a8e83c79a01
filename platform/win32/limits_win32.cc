#include <stdio.h>

#include "platform/limits.h"

namespace tandel::platform {
namespace {

// The most streams the C runtime can be asked to hold open at once.
constexpr int kMaxRuntimeStreams = 8192;

}  // namespace

std::uint64_t raise_open_file_limit() {
  // Files are opened as C runtime streams, which stop at 512 unless raised.
  // Kernel handles have no per-process limit of their own that a program sets.
  if (_getmaxstdio() < kMaxRuntimeStreams) _setmaxstdio(kMaxRuntimeStreams);
  return open_file_limit();
}

std::uint64_t open_file_limit() {
  const int streams = _getmaxstdio();
  return streams > 0 ? static_cast<std::uint64_t>(streams) : 0;
}

}  // namespace tandel::platform
