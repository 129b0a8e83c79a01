// tandelsandbox: runs one command under a network policy, and serves as its
// own proxy child (--run-proxy).
#include <cstdio>
#include <string>
#include <vector>

#include "sandbox/launcher/launcher.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const int status = tandel::sandbox::launcher::launcher_main(arguments);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
