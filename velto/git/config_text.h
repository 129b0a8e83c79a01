// Configuration files read from bytes already in memory: a .gitmodules held
// as a blob, a configuration file read as a regular file without waiting.
#pragma once

#include <string_view>

#include "base/error.h"
#include "velto/git/repository.h"

namespace tandel::velto::git {

// `text` parsed as a git configuration file, without writing it anywhere:
// it may carry credentials. Include directives are kept as plain entries,
// never followed. Parse errors are libgit2's, naming the source `name`.
tandel::Result<ConfigPtr> parse_config_text(std::string_view text, std::string_view name);

}  // namespace tandel::velto::git
