#include "base/escape.h"

#include <string>

#include <gtest/gtest.h>

namespace tandel::base {
namespace {

TEST(Escape, WritesControlCharactersAsHexEscapes) {
  EXPECT_EQ(escape_control_characters("a\nb\r\x1b[2J\x7f"), "a\\x0ab\\x0d\\x1b[2J\\x7f");
  EXPECT_EQ(escape_control_characters(std::string("\0", 1)), "\\x00");
  EXPECT_EQ(escape_control_characters("caf\xc3\xa9 ~\\"), "caf\xc3\xa9 ~\\");
}

TEST(Escape, WritesC1ControlsAndUnicodeLineBreaksAsUnicodeEscapes) {
  // NEL, the first and last C1 controls, LINE and PARAGRAPH SEPARATOR.
  EXPECT_EQ(escape_control_characters("a\xc2\x85"
                                      "b\xc2\x80\xc2\x9f\xe2\x80\xa8\xe2\x80\xa9z"),
            "a\\u0085b\\u0080\\u009f\\u2028\\u2029z");
  // Their neighbours, a lone lead byte and a cut sequence stay as they are.
  const std::string kept = "\xc2\xa0\xc2\xbf\xe2\x80\xa7\xe2\x80\xaa\xc2\xe2\x80";
  EXPECT_EQ(escape_control_characters(kept), kept);
}

}  // namespace
}  // namespace tandel::base
