// tandelsandbox: runs one command under a network policy, and serves as its
// own proxy child (--run-proxy).
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/termination_relay.h"
#include "sandbox/launcher/launcher.h"

int main(int argc, char** argv) {
  // An ignored SIGCHLD, inherited from the caller, would have the system reap
  // the command and lose its exit status.
  tandel::platform::restore_default_child_signal();
  // Before anything is opened: a file that took a closed standard stream's
  // number would be handed to the command as that stream.
  tandel::platform::open_closed_standard_streams(tandel::platform::StandardStreams::kAll);
  // Standard error, the decision log and every socket may be a pipe or
  // connection whose reader is gone; writing there is an error to handle.
  tandel::platform::ignore_broken_pipe_signal();
  // Windows: the wide command line split by the Windows convention.
  const std::vector<std::string> arguments = tandel::platform::process_arguments(argc, argv);
  const int status = tandel::sandbox::launcher::launcher_main(arguments);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
