/*
 * Tests the UTF-8 helpers on short byte literals: validation, step-by-step decoding, sequence
 * lengths, lossy repair, encoding and trimming.
 */
#include "base/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace tandel::base {
namespace {

TEST(Utf8, AcceptsOnlyWellFormedText) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain.c", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},       // three bytes
      {"\xF0\x9F\x98\x80", true},   // four bytes
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // stray continuation byte
      {"a\xFF", false},
  };
  // Streaming c.text into the message names the failing case.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, WellFormedTexts) {
  for (const char* text : {"", "ascii", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                           "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(is_valid_utf8(text)) << text;
  }
}

TEST(Utf8, IllFormedTexts) {
  for (const char* text :
       {"\xff", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
        "\xf5\x80\x80\x80", "\xc3", "a\xe2\x82", "\x80", "\xf0\x9f\x98"}) {
    EXPECT_FALSE(is_valid_utf8(text)) << text;
  }
}

// Positions around the eight-byte ASCII blocks: a bad byte is found wherever
// it sits, and a valid sequence that straddles a block boundary is accepted.
TEST(Utf8, ChecksEveryByteAroundAsciiBlocks) {
  // Letting at run from 0 to 24 puts the inserted bytes before, inside, across and after the three
  // eight-byte blocks. At 7 the pair covers bytes 7 and 8, straddling the first boundary.
  for (std::size_t at = 0; at <= 24; ++at) {
    std::string text(24, 'a');
    text.insert(at, "\xFF");
    EXPECT_FALSE(is_valid_utf8(text)) << at;
    text = std::string(24, 'a');
    text.insert(at, "\xC3\xA9");
    EXPECT_TRUE(is_valid_utf8(text)) << at;
    text = std::string(24, 'a');
    text.insert(at, "\xE2\x82");
    EXPECT_FALSE(is_valid_utf8(text)) << at;
  }
  EXPECT_TRUE(is_valid_utf8(std::string(64, 'x')));
  // 64 bytes make eight clean blocks. With 63 plus 0x80, the bad byte sits at the end of the last
  // block, so that block's test must flag it.
  EXPECT_FALSE(is_valid_utf8(std::string(63, 'x') + "\x80"));
}

TEST(Utf8, DecodesOneCharacterAtATime) {
  const std::string_view text = "a\xC3\xA9\xF0\x9F\x98\x80";
  std::size_t pos = 0;
  char32_t c = 0;
  ASSERT_TRUE(decode_utf8(text, pos, c));
  EXPECT_EQ(c, U'a');
  ASSERT_TRUE(decode_utf8(text, pos, c));
  EXPECT_EQ(c, U'\u00E9');
  ASSERT_TRUE(decode_utf8(text, pos, c));
  EXPECT_EQ(c, U'\U0001F600');
  // The three calls move pos by 1, 2 and 4 bytes, seven in all.
  EXPECT_EQ(pos, text.size());
}

TEST(Utf8, SequenceLength) {
  EXPECT_EQ(utf8_sequence_length(""), 0u);
  EXPECT_EQ(utf8_sequence_length("a"), 1u);
  // Only the first sequence is measured, and the trailing "x" is ignored.
  EXPECT_EQ(utf8_sequence_length("\xc3\xa9x"), 2u);
  EXPECT_EQ(utf8_sequence_length("\xe2\x82\xac"), 3u);
  EXPECT_EQ(utf8_sequence_length("\xf0\x9f\x98\x80"), 4u);
  EXPECT_EQ(utf8_sequence_length("\xe2\x82"), 0u);
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(to_lossy_utf8("ok"), "ok");
  // The literal is split because in "\xffb" the b would be read as a further hex digit.
  EXPECT_EQ(to_lossy_utf8("a\xff"
                          "b"),
            "a" + r + "b");
  EXPECT_EQ(to_lossy_utf8("\xe2\x82"
                          "b"),
            r + "b");  // truncated sequence: one replacement
  // All three bytes fit under the lead and then text ends, so they become a single replacement.
  EXPECT_EQ(to_lossy_utf8("\xf0\x9f\x98"), r);
  EXPECT_EQ(to_lossy_utf8("\xc0\xaf"), r + r);          // never a valid lead: byte by byte
  EXPECT_EQ(to_lossy_utf8("\xed\xa0\x80"), r + r + r);  // surrogate: the second byte does not fit
  EXPECT_EQ(to_lossy_utf8("\xff\xfe"), r + r);
}

TEST(Utf8, AppendsEachEncodingLength) {
  std::string out;
  // One code point for each encoding length, plus the highest one allowed.
  for (char32_t c : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) append_utf8(out, c);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_white_space("\xe3\x80\x80 a b\t\xc2\x85"), "a b");
  EXPECT_EQ(trim_unicode_white_space(" \xff "), "\xff");
  // The leading scan consumes everything, so the trailing scan never runs.
  EXPECT_EQ(trim_unicode_white_space("   "), "");
}

}  // namespace
}  // namespace tandel::base
