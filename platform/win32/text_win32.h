// UTF-8 <-> UTF-16 conversion for the Windows backend, and the form in which
// the backend hands a path to the system.
#pragma once

#include <string>
#include <string_view>

namespace tandel::platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// `path` (UTF-8) made absolute the way Windows does it (GetFullPathNameW:
// rooted "\x" and drive-relative "C:x" forms, "." and "..", '/' separators);
// a path given in the "\\?\" or "\\.\" form is kept as it is. Empty when the
// system cannot make it absolute.
std::wstring full_path(std::string_view path);

// `path` (UTF-8) in the form the backend passes to the wide file calls: the
// full path in the extended-length "\\?\" form ("\\?\UNC\server\share\..."
// for a network path), which no length limit applies to. A path the system
// cannot make absolute is passed on as it is, for the call to fail with the
// system's own error.
std::wstring long_path(std::string_view path);

}  // namespace tandel::platform::win32
