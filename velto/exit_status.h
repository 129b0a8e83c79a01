// The exit status of veltoctl when an internal invariant breaks.
#pragma once

namespace velto {

inline constexpr int kInvariantExitStatus = 101;

}  // namespace velto
