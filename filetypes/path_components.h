// Windows path components, as both the hidden-path test and the file-type
// matcher see them: '/' and '\' both separate, runs of separators count as
// one, a trailing separator adds nothing, and a leading prefix ("C:",
// "\\server\share", "\\?\...", "\\.\...") and the root are not components.
// "." (current directory) and ".." (parent directory) are components but not
// names.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tandel::filetypes {

inline bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// Length of the leading prefix of `path`, 0 when it has none. The root, if
// any, is the separator run that follows.
std::size_t path_prefix_length(std::string_view path);

inline bool is_name_component(std::string_view component) {
  return component != "." && component != "..";
}

// The last component of `path` when it is a name; nothing when the path is
// empty, is only a prefix or a root, or ends in "..". "." components are
// skipped, so "a/b/." gives "b".
std::optional<std::string_view> file_name(std::string_view path);

}  // namespace tandel::filetypes
