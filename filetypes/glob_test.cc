/*
 * Tests the glob functions through case tables. Each row holds a glob with either a text and its
 * expected match, an expected error message, or an expected literal form. regex_matches compiles
 * the pattern with Latin-1 encoding and tests whole-text matches.
 */
#include "filetypes/glob.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace tandel::filetypes {
namespace {

// A glob that fails to parse records a test failure and returns false, so a bad table row cannot
// pass by simply not matching.
bool regex_matches(std::string_view glob, std::string_view text) {
  auto parsed = parse_glob(glob);
  EXPECT_TRUE(parsed.ok()) << glob;
  if (!parsed.ok()) return false;
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 re(glob_to_regex(*parsed), options);
  EXPECT_TRUE(re.ok()) << glob << ": " << re.error();
  // FullMatch anchors both ends, which is why "*.c" does not match "main.cc".
  return RE2::FullMatch(text, re);
}

TEST(Glob, RegexMatchesWholeTextsByTheGlobRules) {
  const struct {
    const char* glob;
    const char* text;
    bool expected;
  } cases[] = {
      {"*.c", "main.c", true},
      {"*.c", ".c", true},
      {"*.c", "dir/main.c", false},  // '/' is a literal separator
      {"*.c", "main.cc", false},
      {"a.c", "abc", false},
      {"*.C", "x.c", false},
      {"a\\b", "a\\b", true},
      {"a+b(c)^$|", "a+b(c)^$|", true},
      {"?", "\xC3\xA9", true},  // one UTF-8 character
      {"??", "\xC3\xA9", false},
      {"?", "/", false},
      {"[0-9lnpx]", "7", true},
      {"[0-9lnpx]", "q", false},
      {"[.-]", "-", true},
      {"[a-]", "-", true},
      {"[]a]", "]", true},
      {"[!a]", "b", true},
      {"[!a]", "a", false},
      {"[!a]", "/", false},
      {"[^a]", "\xC3\xA9", true},
      {"{foo,bar}.c", "bar.c", true},
      {"{foo,bar}.c", "baz.c", false},
      {"{,x}y", "y", true},
      {"a,b", "a,b", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"\xC3\xA9*", "\xC3\xA9\xFF", true},
  };
  // In the last row `*` accepts the invalid byte 0xFF, since it takes any byte but '/'; `?` needs
  // a whole UTF-8 sequence.
  for (const auto& c : cases) {
    EXPECT_EQ(regex_matches(c.glob, c.text), c.expected) << c.glob << " on " << c.text;
  }
}

TEST(Glob, ReportsSyntaxErrors) {
  const struct {
    const char* glob;
    const char* error;
  } cases[] = {
      {"*.[ch", "unclosed character class; missing ']'"},
      {"[]", "unclosed character class; missing ']'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"{a,b", "unclosed alternate group; missing '}'"},
      {"a}", "unopened alternate group; missing '{'"},
      {"{a,{b}}", "nested alternate groups are not allowed"},
      {"[\xC3\xA9]", "non-ASCII characters in a character class are not supported"},
  };
  // Messages are compared verbatim. "[]" fails as unclosed because a ']' first in a class is a
  // member.
  for (const auto& c : cases) {
    auto parsed = parse_glob(c.glob);
    ASSERT_FALSE(parsed.ok()) << c.glob;
    EXPECT_EQ(parsed.error().code(), ErrorCode::kInvalidArgument) << c.glob;
    EXPECT_EQ(parsed.error().message(), c.error) << c.glob;
  }
}

TEST(Glob, LiteralFormsForHashedLookups) {
  using Texts = std::vector<std::string>;
  const struct {
    const char* glob;
    std::optional<GlobLiterals> expected;
  } cases[] = {
      {"Makefile", GlobLiterals{false, Texts{"Makefile"}}},
      {"[Mm]akefile", GlobLiterals{false, Texts{"Makefile", "makefile"}}},
      {"{a,b}.c", GlobLiterals{false, Texts{"a.c", "b.c"}}},
      {"*.rs", GlobLiterals{true, Texts{".rs"}}},
      {"*.tar.gz", GlobLiterals{true, Texts{".tar.gz"}}},
      {"*.[chH]", GlobLiterals{true, Texts{".H", ".c", ".h"}}},
      {"*README", std::nullopt},  // suffix without a leading dot
      {"README*", std::nullopt},
      {"*", std::nullopt},
      {"*.*", std::nullopt},
      {"*.[!c]", std::nullopt},
      {"x?", std::nullopt},
      {"*.[0-9][0-9][0-9]", std::nullopt},  // 1000 texts, over the limit
  };
  for (const auto& c : cases) {
    auto parsed = parse_glob(c.glob);
    ASSERT_TRUE(parsed.ok()) << c.glob;
    // 256 is the same limit the fuzz target passes.
    const auto literals = glob_literals(*parsed, 256);
    // Presence is compared first, so a refused glob never reaches the field checks.
    ASSERT_EQ(literals.has_value(), c.expected.has_value()) << c.glob;
    if (!literals) continue;
    EXPECT_EQ(literals->suffix, c.expected->suffix) << c.glob;
    // Texts are compared in order, so the byte-ascending order of class expansion is part of what
    // is tested.
    EXPECT_EQ(literals->texts, c.expected->texts) << c.glob;
  }
}

}  // namespace
}  // namespace tandel::filetypes
