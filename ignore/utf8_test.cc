/*
 * Checks the UTF-8 helpers: is_valid_utf8 must accept well-formed text and reject overlong forms,
 * surrogates, values past U+10FFFF, truncated sequences and stray bytes, while decode_utf8 yields
 * one character per call and moves the position past its bytes.
 */
#include "ignore/utf8.h"

#include <gtest/gtest.h>

namespace tandel::ignore {
namespace {

TEST(Utf8, AcceptsOnlyWellFormedText) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain.c", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},        // three bytes
      {"\xF0\x9F\x98\x80", true},    // four bytes
      {"\xC0\x80", false},           // overlong NUL
      {"\xE0\x80\xAF", false},       // overlong '/'
      {"\xED\xA0\x80", false},       // surrogate
      {"\xF4\x90\x80\x80", false},   // beyond U+10FFFF
      {"\xE2\x82", false},           // truncated
      {"\x80", false},               // stray continuation byte
      {"a\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, DecodesOneCharacterAtATime) {
  // 'a' takes one byte, U+00E9 two and U+1F600 four, so after three calls pos has moved 1 + 2 + 4
  // = 7 bytes, the whole view.
  const std::string_view text = "a\xC3\xA9\xF0\x9F\x98\x80";
  std::size_t pos = 0;
  char32_t c = 0;
  ASSERT_TRUE(decode_utf8(text, pos, c));
  EXPECT_EQ(c, U'a');
  ASSERT_TRUE(decode_utf8(text, pos, c));
  EXPECT_EQ(c, U'\u00E9');
  ASSERT_TRUE(decode_utf8(text, pos, c));
  EXPECT_EQ(c, U'\U0001F600');
  EXPECT_EQ(pos, text.size());
}

}  // namespace
}  // namespace tandel::ignore
