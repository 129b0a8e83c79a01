#include "base/command_line.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tandel::base {
namespace {

using V = std::vector<std::string>;

TEST(QuoteArgument, QuotesOnlyWhatNeedsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"C:\\dir\\file&|<>^%", "C:\\dir\\file&|<>^%"},  // no white space, no quote
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"ends in slash\\", "\"ends in slash\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},  // n=2 backslashes before a quote: 5 and the quote
      {"no\xc2\xa0"
       "break",
       "\"no\xc2\xa0"
       "break\""},
      {"ideo\xe3\x80\x80space", "\"ideo\xe3\x80\x80space\""},
      {"tab\there", "\"tab\there\""},
      {"\\\\server\\share", "\\\\server\\share"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(quote_argument(in), want) << in;
    EXPECT_EQ(split_command_line(quote_argument(in), false), std::vector<std::string>{in}) << in;
  }
  EXPECT_EQ(build_command_line({"prog", "a b", ""}), "prog \"a b\" \"\"");
}

TEST(SplitCommandLine, FollowsTheWindowsConvention) {
  const std::pair<std::string, V> cases[] = {
      {"\"C:\\Program Files\\x.exe\" a  b\t", {"C:\\Program Files\\x.exe", "a", "b"}},
      {"prog \"\" x \"\"", {"prog", "", "x", ""}},
      {"prog a ", {"prog", "a"}},
      // The program name: backslashes are plain, every quote toggles.
      {"C:\\a\\\"b c\" d", {"C:\\a\\b c", "d"}},
      // n backslashes before a quote give n/2, and a literal quote when n is odd.
      {"p a\\\\\\\"b \"c\"\"d\" e\\f", {"p", "a\\\"b", "c\"d", "e\\f"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      // "" inside quotes is one quote even at the end; a lone closing quote at
      // the very end ends the element.
      {"p \"abc\"\"", {"p", "abc\""}},
      {"p \"a\"", {"p", "a"}},
      // Quoting still open at the end keeps the element, empty or not.
      {"p \"", {"p", ""}},
      {"p \"a b", {"p", "a b"}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(split_command_line(line, true), want) << line;
  EXPECT_EQ(split_command_line("a\\\\\\\"b \"c\"\"d\" e\\f", false), (V{"a\\\"b", "c\"d", "e\\f"}));
}

}  // namespace
}  // namespace tandel::base
