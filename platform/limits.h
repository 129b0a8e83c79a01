// Process resource limits, in the programs' own terms.
//
// Thread safety: call from one thread at start-up, before files are opened on
// other threads.
#pragma once

#include <cstdint>

namespace tandel::platform {

// Raises how many files this process may hold open at once to the most the
// system allows it (on POSIX the soft descriptor limit to the hard one; on
// Windows the C runtime's stream limit to its maximum) and returns the limit
// now in force; 0 when the system does not say. Never lowers a limit.
std::uint64_t raise_open_file_limit();

// How many files this process may hold open at once; 0 when the system does
// not say.
std::uint64_t open_file_limit();

}  // namespace tandel::platform
