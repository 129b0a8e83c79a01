// sandbox_win_probe: starts a program the way a Windows caller does and
// reports what only Windows sees. The end-to-end tests run it under wine:
// exit statuses reach Linux as their low byte only, and wine builds a
// program's environment itself (PATH, PATHEXT) from its own registry.
//
//   sandbox_win_probe [--terminate-after MS] [NAME=VALUE | -NAME]... -- PROGRAM [ARG]...
//   sandbox_win_probe --show NAME...
//
// Sets (or, with "-", removes) each variable in its own environment, starts
// PROGRAM with the arguments quoted into one command line and this
// program's standard handles, waits for it, and writes "probe-exit:" with its
// full 32-bit exit code in decimal and a line feed to standard output. With
// --terminate-after it ends PROGRAM with TerminateProcess once MS
// milliseconds have passed, as Windows ends a program that is killed.
//
// With --show it writes, for each NAME, "get:NAME=" and the value that
// GetEnvironmentVariableW finds under that name ("get:NAME" alone when it
// finds none), then "env:" and each entry of its own environment block, one
// a line, in UTF-8.
#include <windows.h>
// After windows.h, which they need.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <io.h>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/win32/text_win32.h"
#include "sandbox/launcher/runner/command_line.h"

namespace {

constexpr int kUsageExitStatus = 2;
constexpr int kFailureExitStatus = 3;
constexpr int kStartAttempts = 3;
constexpr DWORD kStartRetryDelayMs = 500;
// Longer values are not what the tests look for.
constexpr DWORD kShownValueUnits = 1024;

bool apply_variable(const std::string& setting) {
  using tandel::platform::win32::widen;
  if (!setting.empty() && setting[0] == '-') {
    return SetEnvironmentVariableW(widen(setting.substr(1)).c_str(), nullptr) != 0;
  }
  const std::size_t eq = setting.find('=', 1);
  if (eq == std::string::npos) return false;
  return SetEnvironmentVariableW(widen(setting.substr(0, eq)).c_str(),
                                 widen(setting.substr(eq + 1)).c_str()) != 0;
}

void show_environment(const std::vector<std::string>& names) {
  using tandel::platform::win32::narrow;
  using tandel::platform::win32::widen;
  for (const std::string& name : names) {
    wchar_t value[kShownValueUnits];
    const DWORD n = GetEnvironmentVariableW(widen(name).c_str(), value, kShownValueUnits);
    if (n == 0 || n >= kShownValueUnits) {
      std::printf("get:%s\n", name.c_str());
    } else {
      std::printf("get:%s=%s\n", name.c_str(), narrow(std::wstring_view(value, n)).c_str());
    }
  }
  for (const std::string& entry : tandel::platform::process_environment()) {
    std::printf("env:%s\n", entry.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  const std::vector<std::string> args = tandel::platform::process_arguments(argc, argv);
  if (args.size() > 1 && args[1] == "--show") {
    show_environment(std::vector<std::string>(args.begin() + 2, args.end()));
    return 0;
  }
  std::size_t i = 1;
  std::optional<unsigned long> terminate_after_ms;
  if (args.size() > 2 && args[1] == "--terminate-after") {
    terminate_after_ms = std::stoul(args[2]);
    i = 3;
  }
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (!apply_variable(args[i])) {
      std::fprintf(stderr, "probe: cannot set %s\n", args[i].c_str());
      return kUsageExitStatus;
    }
  }
  if (i + 1 >= args.size()) {
    std::fprintf(stderr,
                 "usage: sandbox_win_probe [--terminate-after MS] [NAME=VALUE | -NAME]... -- "
                 "PROGRAM [ARG]...\n");
    return kUsageExitStatus;
  }
  tandel::platform::ProcessSpec launch;
  launch.command_line = tandel::sandbox::runner::build_command_line(
      std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()));
  // Under wine, with many tests at once, CreateProcessW now and then fails
  // with ERROR_INTERNAL_ERROR (1359) for a program that is there; Windows
  // does not. The programs the tests start are always there, so a failed
  // start is tried again before it counts.
  auto child = tandel::platform::start_process(launch);
  for (int attempt = 1; !child.ok() && attempt < kStartAttempts; ++attempt) {
    Sleep(kStartRetryDelayMs);
    child = tandel::platform::start_process(launch);
  }
  if (!child.ok()) {
    std::fprintf(stderr, "probe: %s\n", child.error().message().c_str());
    return kFailureExitStatus;
  }
  if (terminate_after_ms) {
    Sleep(static_cast<DWORD>(*terminate_after_ms));
    child->terminate();
  }
  auto code = child->wait();
  if (!code.ok()) {
    std::fprintf(stderr, "probe: %s\n", code.error().message().c_str());
    return kFailureExitStatus;
  }
  std::fflush(stdout);
  std::printf("probe-exit:%u\n", *code);
  return 0;
}
