// Runs one command and writes its wall time, CPU time and peak resident size
// to a file, as one line: "<wall s> <user s> <system s> <peak KiB>".
// The wall time is taken around the command's own start and end, to the
// microsecond; a shell timing a command through time(1) and env(1) adds the
// start of both programs, about 15 ms a run here, to every figure.
// Usage: timed_run OUT_FILE COMMAND [ARGUMENT...]
// Exits with the command's exit status (128 + the signal's number when a
// signal ended it); standard input, output and error are the command's.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: timed_run OUT_FILE COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const double start = now();
  pid_t pid = 0;
  if (const int error = posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ);
      error != 0) {
    std::fprintf(stderr, "timed_run: cannot start %s: %s\n", argv[2], std::strerror(error));
    return 127;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("timed_run: wait4");
      return 127;
    }
  }
  const double wall = now() - start;
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr ||
      std::fprintf(out, "%.6f %.3f %.3f %ld\n", wall, seconds(usage.ru_utime),
                   seconds(usage.ru_stime), usage.ru_maxrss) < 0 ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "timed_run: cannot write %s\n", argv[1]);
    return 127;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
