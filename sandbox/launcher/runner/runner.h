// Runs the sandboxed command: builds its environment for the network mode,
// writes the command log, starts the command with the launcher's three
// standard streams and waits for it without a time limit.
//
// A command named without a folder is looked up in the child's own PATH (and
// PATHEXT on Windows), so that the deny shims apply to it too, and nowhere
// else: not found there, it fails to start as a missing program does. A
// command named with a relative folder ("sub\tool.exe", ".\x.bat") is taken
// from the folder the command runs in, not the launcher's. On Windows a
// program that resolves to a batch file is run by the system's cmd.exe on a
// line that keeps the file's path plain and each argument whole
// (batch_command_line), and gets no argument that cmd.exe would read as
// syntax: the run is refused instead.
// Runs on the launcher's main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sandbox/launcher/runner/child_environment.h"

namespace tandel::sandbox::runner {

struct RunRequest {
  // The command's working directory, passed to the system unchanged.
  std::string working_directory;
  // The program and its arguments; at least one element.
  std::vector<std::string> command;
  bool preflight_only = false;
  NetworkMode mode = NetworkMode::kDirect;
  std::optional<ProxyPorts> proxy_ports;  // exactly in kProxy
};

// The command's exit code (0 after a preflight), or an error with one message.
Result<std::uint32_t> run_sandboxed_command(const RunRequest& request,
                                            const LauncherEnvironment& launcher);

// Where `program` is found through the PATH (and, with PATHEXT, the
// extensions) of `env`, as an absolute path; PATH entries are read as
// cmd.exe reads them on Windows (quotes taken off), and relative ones are
// taken under `working_directory`, the child's. A name with a relative folder part
// is taken under `working_directory` (with PATHEXT's extensions when its last
// name has none), and is that absolute path even when nothing is there.
// Nothing for a name that names its root or drive, or that is not found.
std::optional<std::string> resolve_program(const std::string& program, const ChildEnvironment& env,
                                           const EnvironmentConstants& constants,
                                           const std::string& working_directory);

}  // namespace tandel::sandbox::runner
