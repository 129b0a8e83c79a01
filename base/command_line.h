// The Windows command line: quoting a list of arguments into one, and
// splitting one into arguments by the convention that both programs' entries
// apply to the wide command line they receive. Pure text; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tandel::base {

// One argument quoted so that the Windows argument splitter gives it back
// unchanged: a non-empty text without white space or double quotes stays as
// it is; anything else is put in double quotes, with the backslashes before a
// double quote (inner or closing) doubled and the inner quote escaped.
// White space is the Unicode White_Space property.
std::string quote_argument(std::string_view argument);

// The quoted arguments joined with one space.
std::string build_command_line(const std::vector<std::string>& arguments);

// Splits a command line by the Windows convention for arguments after the
// program name (backslashes before a quote halve, "" inside quotes is a
// literal quote). `first_is_program` applies the program-name rule to the
// first element (quotes toggle, backslashes are plain).
std::vector<std::string> split_command_line(std::string_view line, bool first_is_program);

}  // namespace tandel::base
