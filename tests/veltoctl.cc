#include "tests/veltoctl.h"

namespace tandel::testing {

CommandResult run_veltoctl(const std::vector<std::string>& args, const CommandOptions& options) {
  std::vector<std::string> argv = {VELTOCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, options);
}

}  // namespace tandel::testing
