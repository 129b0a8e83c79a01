/*
 * Table-driven checks of path_prefix_length and file_name: each case array is run through
 * EXPECT_EQ, with the path streamed in so a failure names its input.
 */
#include "filetypes/path_components.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tandel::filetypes {
namespace {

// In C++ source "\\\\server\\share\\x" is \\server\share\x. Two leading separators, plus "server"
// (6 characters), end at 8. The share then runs from 9 to 14, so the prefix is 14. In a verbatim
// \\?\v/x\y, '/' does not split, so "v/x" ends at 7.
TEST(PathComponents, PrefixLength) {
  const struct {
    const char* path;
    std::size_t expected;
  } cases[] = {
      {"a/b", 0},
      {"/a", 0},  // a root, not a prefix
      {"C:x", 2},
      {"c:\\x", 2},
      {"1:x", 0},  // only a letter makes a drive
      {"\\\\server\\share\\x", 14},
      {"\\\\server/share", 14},
      {"\\\\server", 0},  // a UNC prefix needs a share
      {"\\\\server\\", 0},
      {"\\\\?\\v\\x", 5},
      {"\\\\?\\v/x\\y", 7},  // verbatim: only '\' separates
      {"\\\\?\\UNC\\s\\sh\\x", 12},
      {"\\\\.\\dev/x", 7},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(path_prefix_length(c.path), c.expected) << c.path;
}

// Only trailing components matter. "a/../b" still gives "b", while "a/../." skips the "." and
// stops at "..".
TEST(PathComponents, FileNameIsTheLastName) {
  const struct {
    const char* path;
    std::optional<std::string_view> expected;
  } cases[] = {
      {"src/main.c", "main.c"},
      {"a\\b", "b"},
      {"a//b\\", "b"},
      {"a/b/.", "b"},
      {"a/b/./", "b"},
      {"a/../b", "b"},
      {".c", ".c"},
      {"...", "..."},
      {"a/..", std::nullopt},
      {"a/../.", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"C:", std::nullopt},
      {"C:\\", std::nullopt},
      {"C:x", "x"},
      {"\\\\s\\share", std::nullopt},
      {"\\\\s\\share\\x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace tandel::filetypes
