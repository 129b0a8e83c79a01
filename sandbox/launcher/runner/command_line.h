// The pure texts of a command run: the Windows command line of a list of
// arguments, the order of environment names in a block, the command preview
// of the command log, and the refusal of arguments that cmd.exe would read
// as syntax when the program is a batch file. No I/O; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tandel::sandbox::runner {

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

// Whether environment name `a` sorts before `b` in a block: by the UTF-8
// bytes of their Unicode upper-case forms, then by their own bytes.
bool compare_env_names(std::string_view a, std::string_view b);

// The full Unicode upper-case form of `text` (text that is not UTF-8 is kept
// byte for byte).
std::string unicode_upper(std::string_view text);

// The command's elements joined with one space each, cut to at most 200
// bytes without splitting a character.
std::string command_preview(const std::vector<std::string>& command);
inline constexpr std::size_t kPreviewBytes = 200;

// Whether `program` names a batch file (".bat" or ".cmd", any letter case),
// read as Windows reads a file name: without its trailing dots and spaces.
bool is_batch_file(std::string_view program);

// cmd.exe reads a batch file's command line itself: separators, redirections,
// groups, escapes, expansions and quotes in an argument change what runs, and
// no quoting makes them plain. An error naming the first such argument, or
// success when every argument after the program is plain.
Status check_batch_arguments(std::string_view program, const std::vector<std::string>& command);

}  // namespace tandel::sandbox::runner
