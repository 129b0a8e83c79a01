// The pure texts of a command run: the Windows command line of a list of
// arguments, the order of environment names in a block, the command preview
// of the command log, and the refusal of arguments that cmd.exe would read
// as syntax when the program is a batch file. No I/O; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_line.h"
#include "base/error.h"

namespace tandel::sandbox::runner {

// Quoting and splitting by the Windows convention.
using base::build_command_line;
using base::quote_argument;
using base::split_command_line;

// Whether environment name `a` sorts before `b` in a block: by the system's
// comparison of names (on Windows its case-insensitive ordinal order, which
// a block must follow), then by their own bytes.
bool compare_env_names(std::string_view a, std::string_view b);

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

// One argument for a batch file, which check_batch_arguments passed, so that
// its %~1 is the argument as given: cmd.exe splits a batch file's arguments
// at spaces, tabs, ",", ";" and "=" outside double quotes (and at vertical
// tabs and form feeds), so an argument holding one of them, or an empty one,
// is put in double quotes. Backslashes are plain to cmd.exe and stay as
// they are.
std::string quote_batch_argument(std::string_view argument);

// The command line on which cmd.exe runs the batch file `script` (a full
// path) with the arguments command[1...], which check_batch_arguments
// passed, each quoted by quote_batch_argument. AutoRun commands are off
// (/d), command extensions on and delayed expansion off whatever the
// registry says, so "!" is plain; the path is quoted, which makes "&", "^",
// "(", ")" and spaces plain, and each "%" is written so that no variable is
// expanded in it. A path that holds a double quote or a control character,
// which no Windows file name holds and no quoting carries through cmd.exe,
// is an error.
Result<std::string> batch_command_line(std::string_view script,
                                       const std::vector<std::string>& command);

}  // namespace tandel::sandbox::runner
