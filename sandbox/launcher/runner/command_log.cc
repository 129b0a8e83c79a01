/*
 * Appends escaped lines to the command log in a folder that already exists, and while SBX_DEBUG is
 * present also writes debug messages to standard error.
 */
#include "sandbox/launcher/runner/command_log.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/escape.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace tandel::sandbox::runner {

void append_command_log(std::string_view line, const std::string& log_dir) {
  std::error_code ec;
  // A missing folder, or one whose status cannot be read, leaves the log unwritten; this function
  // does not create the folder.
  if (!std::filesystem::is_directory(platform::fs_path(log_dir), ec)) return;
  const std::string path = platform::path_text(platform::fs_path(log_dir) / kCommandLogName);
  (void)platform::append_to_private_file(path, base::escape_control_characters(line) + "\n");
}

void debug_log(std::string_view message, const std::string& log_dir) {
  if (!platform::environment_variable_present("SBX_DEBUG")) return;
  append_command_log("DEBUG: " + std::string(message), log_dir);
  // Standard error gets the bare message, without the "DEBUG: " prefix that the log line has.
  const std::string line = base::escape_control_characters(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tandel::sandbox::runner
