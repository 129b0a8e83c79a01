// tandelsandbox: runs one command under a network policy, and serves as its
// own proxy child (--run-proxy).
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sandbox/launcher/launcher.h"

int main(int argc, char** argv) {
  // Windows: the wide command line split by the Windows convention.
  const std::vector<std::string> arguments = tandel::platform::process_arguments(argc, argv);
  const int status = tandel::sandbox::launcher::launcher_main(arguments);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
