// Runs the veltoctl program of this build.
#pragma once

#include <string>
#include <vector>

#include "testing/support.h"

namespace tandel::testing {

// Runs the built veltoctl with `args`.
CommandResult run_veltoctl(const std::vector<std::string>& args,
                           const CommandOptions& options = {});

}  // namespace tandel::testing
