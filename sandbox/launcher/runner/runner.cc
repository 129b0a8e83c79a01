#include "sandbox/launcher/runner/runner.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/owned_files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/termination_relay.h"
#include "sandbox/launcher/runner/command_line.h"
#include "sandbox/launcher/runner/command_log.h"

namespace tandel::sandbox::runner {

namespace {

namespace fs = std::filesystem;

constexpr int kStartfUseStdHandles = 256;

bool names_a_folder(const std::string& program, const EnvironmentConstants& constants) {
  const std::string_view separators = constants.has_pathext ? "/\\:" : "/";
  return program.find_first_of(separators) != std::string::npos;
}

// A name with a folder part that the system would look up from the
// launcher's current folder ("sub\tool.exe", ".\x.bat", "..\y.cmd",
// "sub/tool"), not one that names its root or drive itself ("C:\x",
// "\x", "C:x", "/x").
bool relative_to_current_folder(const std::string& program, const EnvironmentConstants& constants) {
  if (!names_a_folder(program, constants)) return false;
  if (program.front() == '/') return false;
  return !constants.has_pathext ||
         (program.front() != '\\' && program.find(':') == std::string::npos);
}

std::optional<std::string> find_variable(const ChildEnvironment& env, const std::string& name) {
  // The map's own order tells whether letter case counts in names.
  if (auto it = env.find(name); it != env.end()) return it->second;
  return std::nullopt;
}

bool is_program_file(const fs::path& path, const EnvironmentConstants& constants) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  if (constants.has_pathext) return true;
  return (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                  fs::perms::others_exec)) != fs::perms::none;
}

std::vector<std::string> split_list(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// The folders a PATH value lists, in order. Where entries may be quoted, a
// separator between double quotes belongs to the entry and the quotes are
// taken off, as cmd.exe reads PATH: installers quote folders that hold
// spaces or separators, and no Windows folder name holds a double quote.
std::vector<std::string> path_entries(const std::string& path,
                                      const EnvironmentConstants& constants) {
  if (!constants.path_entries_quoted) return split_list(path, constants.path_list_separator);
  std::vector<std::string> out(1);
  bool quoted = false;
  for (const char c : path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == constants.path_list_separator && !quoted) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// The extensions the system tries after a name without one: PATHEXT's
// entries on Windows, none elsewhere.
std::vector<std::string> program_extensions(const ChildEnvironment& env,
                                            const EnvironmentConstants& constants) {
  std::vector<std::string> extensions;
  if (!constants.has_pathext) return extensions;
  const std::optional<std::string> pathext = find_variable(env, "PATHEXT");
  for (const std::string& ext : split_list(pathext.value_or(".COM;.EXE;.BAT;.CMD"), ';')) {
    if (!ext.empty()) extensions.push_back(ext);
  }
  return extensions;
}

// `base` as an absolute path when it, or (Windows, for a last name without
// an extension) `base` with one of `extensions`, is a program file.
std::optional<std::string> find_program_file(const fs::path& base,
                                             const std::vector<std::string>& extensions,
                                             const EnvironmentConstants& constants) {
  const std::string last = platform::path_text(base.filename());
  const bool has_extension = last.find('.') != std::string::npos;
  std::error_code ec;
  if ((!constants.has_pathext || has_extension) && is_program_file(base, constants)) {
    return platform::path_text(fs::absolute(base, ec));
  }
  for (const std::string& ext : extensions) {
    fs::path candidate = base;
    candidate += platform::fs_path(ext);
    if (is_program_file(candidate, constants)) {
      return platform::path_text(fs::absolute(candidate, ec));
    }
  }
  return std::nullopt;
}

// The full path of the batch file `program` names, as Windows reads it:
// trailing dots and spaces dropped, a rooted or drive-relative name taken
// from the launcher's current drive and folders, as the system would have.
Result<std::string> batch_script_path(const std::string& program) {
  const std::size_t last = program.find_last_not_of(". ");
  return platform::absolute_path(program.substr(0, last + 1));
}

std::string utf16_length_text(const std::vector<std::string>& entries) {
  return std::to_string(platform::environment_block(entries).size());
}

}  // namespace

std::optional<std::string> resolve_program(const std::string& program, const ChildEnvironment& env,
                                           const EnvironmentConstants& constants,
                                           const std::string& working_directory) {
  if (program.empty()) return std::nullopt;
  const std::vector<std::string> extensions = program_extensions(env, constants);
  if (relative_to_current_folder(program, constants)) {
    // Taken from the folder the command runs in; when nothing is there, the
    // start fails on that path rather than finding the launcher's file.
    const fs::path base = platform::fs_path(working_directory) / platform::fs_path(program);
    if (std::optional<std::string> found = find_program_file(base, extensions, constants)) {
      return found;
    }
    std::error_code ec;
    return platform::path_text(fs::absolute(base, ec));
  }
  if (names_a_folder(program, constants)) return std::nullopt;
  const std::optional<std::string> path = find_variable(env, "PATH");
  if (!path) return std::nullopt;
  for (const std::string& dir : path_entries(*path, constants)) {
    if (dir.empty()) continue;
    // A relative entry names a folder under the child's working directory.
    const fs::path base =
        platform::fs_path(working_directory) / platform::fs_path(dir) / platform::fs_path(program);
    if (std::optional<std::string> found = find_program_file(base, extensions, constants)) {
      return found;
    }
  }
  return std::nullopt;
}

Result<std::uint32_t> run_sandboxed_command(const RunRequest& request,
                                            const LauncherEnvironment& launcher) {
  const EnvironmentConstants& constants = native_constants();
  ASSIGN_OR_RETURN(env,
                   build_child_environment(request.mode, request.proxy_ports, launcher, constants));
  Result<std::string> profile = usable_profile_folder(launcher, constants);
  if (!profile.ok()) return Error(ErrorCode::kNotFound, "Could not determine home directory");
  const std::string log_dir = platform::path_text(platform::fs_path(*profile) / kLogFolderName);
  RETURN_IF_ERROR(platform::ensure_private_folder(log_dir));
  // Appending through a link would write to whatever file it names; so
  // would appending to a file that has another name elsewhere.
  const std::string log_path = platform::path_text(platform::fs_path(log_dir) / kCommandLogName);
  if (platform::is_symbolic_link(log_path)) {
    return Error(ErrorCode::kInvalidArgument,
                 "the command log " + log_path + " is a symbolic link; it is not written through");
  }
  if (platform::hard_link_count(log_path) > 1) {
    return Error(
        ErrorCode::kInvalidArgument,
        "the command log " + log_path + " has other hard links; it is not written through");
  }

  const std::string preview = command_preview(request.command);
  append_command_log("START: " + preview, log_dir);
  if (request.mode == NetworkMode::kProxy) debug_log(kWindowsProxyNote, log_dir);
  if (request.preflight_only) return 0u;

  // The program as the command's own PATH finds it, so the shims apply.
  std::vector<std::string> command = request.command;
  const std::optional<std::string> resolved =
      resolve_program(command[0], env, constants, request.working_directory);
  const std::string program = resolved.value_or(command[0]);
  std::string interpreter;
  std::string command_line;
  if (constants.has_pathext && is_batch_file(program)) {
    RETURN_IF_ERROR(check_batch_arguments(program, command));
    ASSIGN_OR_RETURN(script, batch_script_path(program));
    ASSIGN_OR_RETURN(cmd, platform::batch_interpreter_path());
    ASSIGN_OR_RETURN(line, batch_command_line(script, command));
    interpreter = std::move(cmd);
    command_line = std::move(line);
  } else {
    if (resolved && constants.has_pathext) command[0] = *resolved;
    command_line = build_command_line(command);
  }
  const std::vector<std::string> entries = environment_entries(env);
  const auto start_failed = [&](const Error& e) {
    debug_log(e.message() + " (" + e.root_cause() + ") | cwd=" + request.working_directory +
                  " | cmd=" + command_line + " | env_u16_len=" + utf16_length_text(entries) +
                  " | si_flags=" + std::to_string(kStartfUseStdHandles),
              log_dir);
    return Error(e.code(), e.message());
  };
  // A name without a folder that the PATH does not hold is not looked for
  // anywhere else: the system would try the working directory (POSIX) or the
  // launcher's own folders (Windows).
  if (!resolved && !names_a_folder(command[0], constants)) {
    return start_failed(platform::program_not_found_error());
  }

  platform::ProcessSpec launch;
#ifdef _WIN32
  launch.program = interpreter;
  launch.command_line = command_line;
#else
  launch.program = program;
  launch.argv = command;
#endif
  launch.environment = entries;
  launch.working_directory = request.working_directory;
  Result<platform::Process> child = platform::start_process(launch);
  if (!child.ok()) return start_failed(child.error());
  // A termination request from here on is the command's to answer; the
  // launcher waits for its end either way.
  platform::relay_termination_to(child->id());
  Result<std::uint32_t> waited = child->wait();
  platform::relay_termination_to(0);
  ASSIGN_OR_RETURN(code, std::move(waited));
  if (code == 0) {
    append_command_log("SUCCESS: " + preview, log_dir);
  } else {
    append_command_log("FAILURE: " + preview + " (exit code " +
                           std::to_string(static_cast<std::int32_t>(code)) + ")",
                       log_dir);
  }
  return code;
}

}  // namespace tandel::sandbox::runner
