// A small program that the process tests start: it reports what it received
// (arguments, environment, working directory) or behaves as told.
//   dump            one line per argument ("arg:"), the working directory
//                   ("cwd:") and every environment entry ("env:")
//   dump-to FILE    the same into FILE
//   exit N          ends with exit code N (all 32 bits on Windows)
//   print TEXT      writes TEXT to standard output, then exits 0
//   sleep           waits until it is killed
//   sleep-pid FILE  writes its process id to FILE, then sleeps
//   fd N            exits 0 when descriptor N is open, 3 when it is not (POSIX)
//   tied            starts a copy of itself that sleeps and must not outlive
//                   this one, prints its id, then sleeps
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "platform/win32/text_win32.h"
#else
#include <fcntl.h>
#include <unistd.h>
extern char** environ;
#endif

#include "platform/platform.h"
#include "platform/process.h"

namespace {

std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(tandel::platform::win32::narrow(wide[i]));
  LocalFree(wide);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

void dump(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) std::printf("arg:%s\n", args[i].c_str());
#ifdef _WIN32
  wchar_t cwd[4096];
  GetCurrentDirectoryW(4096, cwd);
  std::printf("cwd:%s\n", tandel::platform::win32::narrow(cwd).c_str());
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    std::printf("env:%s\n", tandel::platform::win32::narrow(p).c_str());
  }
  FreeEnvironmentStringsW(block);
#else
  char cwd[4096];
  std::printf("cwd:%s\n", getcwd(cwd, sizeof cwd));
  for (char** e = environ; *e != nullptr; ++e) std::printf("env:%s\n", *e);
#endif
}

[[noreturn]] void sleep_forever() {
  for (;;) {
#ifdef _WIN32
    Sleep(1000);
#else
    sleep(1);
#endif
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::vector<std::string> args = arguments(argc, argv);
  if (args.size() < 2) return 100;
  const std::string& what = args[1];
  if (what == "dump") {
    dump(args);
    return 0;
  }
  if (what == "dump-to" && args.size() > 2) {
    if (std::freopen(args[2].c_str(), "wb", stdout) == nullptr) return 101;
    dump(args);
    return 0;
  }
  if (what == "exit" && args.size() > 2) {
    const unsigned long code = std::strtoul(args[2].c_str(), nullptr, 10);
#ifdef _WIN32
    ExitProcess(static_cast<UINT>(code));
#else
    return static_cast<int>(code);
#endif
  }
  if (what == "print" && args.size() > 2) {
    std::fputs(args[2].c_str(), stdout);
    return 0;
  }
  if (what == "tied") {
    tandel::platform::ProcessSpec launch;
    auto self = tandel::platform::current_executable_path();
    if (!self.ok()) return 101;
#ifdef _WIN32
    launch.command_line = "\"" + *self + "\" sleep";
#else
    launch.program = *self;
    launch.argv = {*self, "sleep"};
#endif
    launch.kill_with_parent = true;
    auto child = tandel::platform::start_process(launch);
    if (!child.ok()) {
      std::fprintf(stderr, "%s\n", child.error().message().c_str());
      return 102;
    }
    std::printf("%u\n", child->id());
    std::fflush(stdout);
    sleep_forever();
  }
  if (what == "sleep") sleep_forever();
  if (what == "sleep-pid" && args.size() > 2) {
    if (std::FILE* f = std::fopen(args[2].c_str(), "wb")) {
      std::fprintf(f, "%u", tandel::platform::current_process_id());
      std::fclose(f);
    }
    sleep_forever();
  }
#ifndef _WIN32
  if (what == "fd" && args.size() > 2)
    return fcntl(std::atoi(args[2].c_str()), F_GETFD) >= 0 ? 0 : 3;
#endif
  return 100;
}
