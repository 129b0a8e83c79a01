// Path texts as the program builds and shows them: joining names with the
// platform's separator, and the quoted form used inside error messages.
#pragma once

#include <string>
#include <string_view>

namespace tandel::base {

// `base` followed by `name`, with the platform's separator between them unless
// `base` already ends with a separator ('/' or the platform's own). `name` is
// appended as one component: callers join multi-level subpaths name by name.
std::string join_path(std::string_view base, std::string_view name);

// Whether `path` is absolute on this platform.
bool is_absolute_path(std::string_view path);

// Whether `path` names a folder from a drive's current folder: Windows'
// "C:" and "C:name", where "C:" followed by a name is "C:name", not
// "C:\name". Never on POSIX.
bool is_drive_relative_path(std::string_view path);

// The last name of `path` (after its last separator: '/', or on Windows '/'
// or '\\'), and what comes before that separator (empty when there is none;
// the separator itself for a name right below a root like "/").
std::string_view last_path_name(std::string_view path);
std::string_view parent_path(std::string_view path);

// The quoted form of a path: between double quotes, with backslashes and double
// quotes escaped by a backslash, control characters written as escapes (\n, \t,
// \r, \0, else \u{hex}) and bytes that are not valid UTF-8 written as \xHH.
std::string quoted_path(std::string_view path);

}  // namespace tandel::base
