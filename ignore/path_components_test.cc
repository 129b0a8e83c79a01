/*
 * Checks how ignore::PathComponents splits paths after their prefix and root, and checks file_name
 * in the same namespace. components_of drains next() into owned strings for comparison.
 */
#include "ignore/path_components.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tandel::ignore {
namespace {

// next() returns nothing once only separators or nothing remain, which ends the loop.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> out;
  PathComponents components(path);
  while (auto c = components.next()) out.emplace_back(*c);
  return out;
}

// "\\\\server" has no share, so its prefix length is 0. The two backslashes are skipped as a
// separator run, and "server" becomes a component. When the prefix is complete, dotted names
// inside it, such as ".share" or ".dev", are never yielded.
TEST(PathComponents, SplitsAfterThePrefixAtBothSeparators) {
  using V = std::vector<std::string>;
  const struct {
    const char* path;
    V expected;
  } cases[] = {
      {"a/b\\c", V{"a", "b", "c"}},
      {"a//b\\/c/", V{"a", "b", "c"}},
      {"/a", V{"a"}},
      {"./a/./b", V{".", "a", ".", "b"}},
      {"a/../b", V{"a", "..", "b"}},
      {"C:x\\y", V{"x", "y"}},
      {"c:\\.x", V{".x"}},
      {"1:x", V{"1:x"}},  // only a letter makes a drive
      {"\\\\server\\share\\.x", V{".x"}},
      {"\\\\server\\.share\\x", V{"x"}},
      {"\\\\server", V{"server"}},  // no share: two root separators and a name
      {"\\\\?\\.v\\x", V{"x"}},
      {"\\\\?\\UNC\\s\\.sh\\x", V{"x"}},
      {"\\\\.\\.dev\\x", V{"x"}},
      {"", V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(components_of(c.path), c.expected) << c.path;
}

// These cases repeat the filetypes expectations: "." is skipped, a final ".." or a bare prefix or
// root yields nothing.
TEST(PathComponents, FileNameIsTheLastName) {
  const struct {
    const char* path;
    std::optional<std::string_view> expected;
  } cases[] = {
      {"src/main.c", "main.c"}, {"a\\b", "b"},          {"a/b/", "b"},
      {"a/b/.", "b"},           {"a/../b", "b"},        {".c", ".c"},
      {"a/..", std::nullopt},   {"..", std::nullopt},   {".", std::nullopt},
      {"", std::nullopt},       {"/", std::nullopt},    {"C:", std::nullopt},
      {"C:\\", std::nullopt},   {"C:x", "x"},           {"\\\\s\\share", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace tandel::ignore
