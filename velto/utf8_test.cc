#include "velto/utf8.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(Utf8, SequenceLength) {
  EXPECT_EQ(utf8_sequence_length(""), 0u);
  EXPECT_EQ(utf8_sequence_length("a"), 1u);
  EXPECT_EQ(utf8_sequence_length("\xc3\xa9x"), 2u);
  EXPECT_EQ(utf8_sequence_length("\xe2\x82\xac"), 3u);
  EXPECT_EQ(utf8_sequence_length("\xf0\x9f\x98\x80"), 4u);
  EXPECT_EQ(utf8_sequence_length("\xe2\x82"), 0u);
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(to_lossy_utf8("ok"), "ok");
  EXPECT_EQ(to_lossy_utf8("a\xff"
                          "b"),
            "a" + r + "b");
  EXPECT_EQ(to_lossy_utf8("\xe2\x82"
                          "b"),
            r + "b");  // truncated sequence: one replacement
  EXPECT_EQ(to_lossy_utf8("\xf0\x9f\x98"), r);
  EXPECT_EQ(to_lossy_utf8("\xc0\xaf"), r + r);          // never a valid lead: byte by byte
  EXPECT_EQ(to_lossy_utf8("\xed\xa0\x80"), r + r + r);  // surrogate: the second byte does not fit
  EXPECT_EQ(to_lossy_utf8("\xff\xfe"), r + r);
}

}  // namespace
}  // namespace velto
