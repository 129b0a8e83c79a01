/*
 * Checks the path helpers against the rules of the platform being built. Some expectations exist
 * only under _WIN32, and the rest must hold on both.
 */
#include "base/paths.h"

#include <string>

#include <gtest/gtest.h>

namespace tandel::base {
namespace {

// The separator join_path puts between names: the system's own.
#ifdef _WIN32
constexpr const char* kSep = "\\";
#else
constexpr const char* kSep = "/";
#endif

TEST(JoinPath, PutsOneSeparatorBetween) {
  const std::string sep = kSep;
  EXPECT_EQ(join_path("/a/b", "c"), "/a/b" + sep + "c");
  // A base that already ends in '/' gets no second separator, on every platform.
  EXPECT_EQ(join_path("/a/b/", "c"), "/a/b/c");
  EXPECT_EQ(join_path("rel", "velto-spill-x"), "rel" + sep + "velto-spill-x");
  EXPECT_EQ(join_path(join_path("/r/.git", "tandel"), "velto"),
            "/r/.git" + sep + "tandel" + sep + "velto");
  EXPECT_EQ(join_path("", "c"), "c");
  // The name is appended whole, and its own '/' is not turned into the platform separator.
  EXPECT_EQ(join_path("vendor/lib", "src/a.c"), "vendor/lib" + sep + "src/a.c");
#ifdef _WIN32
  EXPECT_EQ(join_path("C:\\a\\", "c"), "C:\\a\\c");
#endif
}

TEST(IsAbsolutePath, ByTheSystemsRules) {
#ifdef _WIN32
  EXPECT_TRUE(is_absolute_path("C:\\a"));
  EXPECT_TRUE(is_absolute_path("C:/a"));
  // The "\\?\" prefix passes through the two-leading-separators test.
  EXPECT_TRUE(is_absolute_path("\\\\?\\C:\\a"));
  EXPECT_TRUE(is_absolute_path("\\\\server\\share\\a"));
  EXPECT_FALSE(is_absolute_path("/a"));   // relative to the current drive
  EXPECT_FALSE(is_absolute_path("C:a"));  // relative to that drive's directory
#else
  EXPECT_TRUE(is_absolute_path("/a"));
#endif
  EXPECT_FALSE(is_absolute_path("a/b"));
  EXPECT_FALSE(is_absolute_path("./a"));
  EXPECT_FALSE(is_absolute_path(""));
}

TEST(IsDriveRelativePath, OnlyADriveWithoutARootOnWindows) {
#ifdef _WIN32
  EXPECT_TRUE(is_drive_relative_path("C:"));
  EXPECT_TRUE(is_drive_relative_path("z:rel\\x"));
  EXPECT_FALSE(is_drive_relative_path("C:\\a"));
  EXPECT_FALSE(is_drive_relative_path("C:/a"));
  EXPECT_FALSE(is_drive_relative_path("\\a"));
#else
  EXPECT_FALSE(is_drive_relative_path("C:"));
  EXPECT_FALSE(is_drive_relative_path("C:rel"));
#endif
  EXPECT_FALSE(is_drive_relative_path("rel"));
  // A digit is not a drive letter, so "1:" fails on every platform.
  EXPECT_FALSE(is_drive_relative_path("1:"));
  EXPECT_FALSE(is_drive_relative_path(""));
}

TEST(QuotedPath, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_path("/a/b"), "\"/a/b\"");
  EXPECT_EQ(quoted_path("C:\\x\"y"), "\"C:\\\\x\\\"y\"");
  EXPECT_EQ(quoted_path("a\nb\tc\rd"), "\"a\\nb\\tc\\rd\"");
  // Built with an explicit length of 3, since a plain literal would end at the NUL.
  EXPECT_EQ(quoted_path(std::string("a\0b", 3)), "\"a\\0b\"");
  // Control bytes use lowercase hex with no leading zero, unlike the uppercase \xFF form used for
  // invalid bytes.
  EXPECT_EQ(quoted_path("\x01\x1b\x7f"), "\"\\u{1}\\u{1b}\\u{7f}\"");
  EXPECT_EQ(quoted_path("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quoted_path("a\xff"), "\"a\\xFF\"");
  // A single quote is printable ASCII and stays unescaped.
  EXPECT_EQ(quoted_path("it's"), "\"it's\"");
}

}  // namespace
}  // namespace tandel::base
