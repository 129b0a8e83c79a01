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

}  // namespace
}  // namespace tandel::base
