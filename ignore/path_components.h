// Windows path components, as both the hidden-path test and the file-type
// matcher see them: '/' and '\' both separate, runs of separators count as
// one, a trailing separator adds nothing, and a leading prefix ("C:",
// "\\server\share", "\\?\...", "\\.\...") and the root are not components.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tandel::ignore {

inline bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// Length of the leading prefix of `path`, 0 when it has none.
std::size_t path_prefix_length(std::string_view path);

// Yields the components after the prefix and the root, from first to last,
// "." and ".." included. No allocation; the views point into the path.
class PathComponents {
 public:
  explicit PathComponents(std::string_view path)
      : path_(path), pos_(path_prefix_length(path)) {}

  std::optional<std::string_view> next() {
    while (pos_ < path_.size() && is_path_separator(path_[pos_])) ++pos_;
    if (pos_ >= path_.size()) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < path_.size() && !is_path_separator(path_[pos_])) ++pos_;
    return path_.substr(start, pos_ - start);
  }

 private:
  std::string_view path_;
  std::size_t pos_;
};

// "." (current directory) and ".." (parent directory) are the only
// components that are not names.
inline bool is_name_component(std::string_view component) {
  return component != "." && component != "..";
}

// The last component of `path` when it is a name; nothing when the path is
// empty, is only a prefix or a root, or ends in "..". "." components are
// skipped, so "a/b/." gives "b".
std::optional<std::string_view> file_name(std::string_view path);

}  // namespace tandel::ignore
