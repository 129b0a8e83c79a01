// The command log: one line per command the launcher starts and how it ended
// ("START: ", "SUCCESS: ", "FAILURE: "), and "DEBUG: " lines while SBX_DEBUG
// is set, in `sandbox_commands.vorn.log` of the `.tandel-sandbox` folder in
// the user profile. The file is created readable and writable by its user
// only and never written through a link; control characters are written
// escaped, so a logged command cannot forge lines. Each line is appended
// with the file opened anew; several launchers may append at once. Never
// fails towards the caller (the runner refuses a log that is a link before
// the first line).
#pragma once

#include <string>
#include <string_view>

namespace tandel::sandbox::runner {

inline constexpr std::string_view kLogFolderName = ".tandel-sandbox";
inline constexpr std::string_view kCommandLogName = "sandbox_commands.vorn.log";

// Appends `line` (escaped) and a line feed to the command log in `log_dir`
// when that is an existing folder; every error is ignored.
void append_command_log(std::string_view line, const std::string& log_dir);

// With SBX_DEBUG present (any value): "DEBUG: " + message to the command log,
// then the message to standard error, escaped there too. Otherwise nothing.
void debug_log(std::string_view message, const std::string& log_dir);

}  // namespace tandel::sandbox::runner
