// Environment variable names as the system tells them apart. Windows
// compares them with its own case-insensitive ordinal comparison
// (CompareStringOrdinal, the rule its environment lookups follow), which
// folds letter case by the system's table: "Path" and "PATH" are one name,
// while pairs that Unicode folds but Windows does not ("S" and U+017F, "I"
// and U+0131, final and medial sigma, characters outside the BMP) stay two.
// POSIX names are exact bytes. Pure; any thread.
#pragma once

#include <string_view>

namespace tandel::platform {

// Negative, zero or positive as the name `a` sorts before, as the same name
// as, or after `b`, by the system's rule above (UTF-8 text; on Windows a
// sequence that is not UTF-8 counts as U+FFFD). A strict weak order: names
// that compare 0 are one variable.
int compare_variable_names(std::string_view a, std::string_view b);

}  // namespace tandel::platform
