// tandelsandbox's entry: parses the command line and runs the mode it names
// (proxy mode, the socket forwarder refusal, or command mode), returning the
// process's exit status. Runs on the main thread.
#pragma once

#include <string>
#include <vector>

namespace tandel::sandbox::launcher {

// `arguments` holds the program path first.
int launcher_main(const std::vector<std::string>& arguments);

}  // namespace tandel::sandbox::launcher
