// Whatever the argument, its quoted form split again by the Windows rules
// gives back exactly that argument, alone and between others.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox/launcher/runner/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandel::sandbox::runner;
  const std::string argument(reinterpret_cast<const char*>(data), size);
  if (argument.find('\0') != std::string::npos) return 0;  // no command line can hold one
  const std::vector<std::string> alone = split_command_line(quote_argument(argument), false);
  if (alone.size() != 1 || alone[0] != argument) std::abort();
  const std::vector<std::string> command = {"prog", argument, "tail\\", ""};
  if (split_command_line(build_command_line(command), false) != command) std::abort();
  return 0;
}
