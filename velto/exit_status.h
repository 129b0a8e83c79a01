// The exit status of veltoctl when an internal invariant breaks.
#pragma once

namespace tandel::velto {

inline constexpr int kInvariantExitStatus = 101;

}  // namespace tandel::velto
