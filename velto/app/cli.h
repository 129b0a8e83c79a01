// veltoctl's command line and its result line.
//
// `cli_command` builds the command definition (CLI11); `parse` turns the
// process's arguments into a `Cli` or into the parser's own answer (help on
// standard output with status 0, or an error on standard error with status 2).
// `CliOutput` is the one JSON line that a run prints on standard output.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velto/build/filter_kind.h"

namespace tandel::velto {

// The options of `veltoctl build`, in declaration order.
struct Build {
  std::string worktree = ".";
  std::optional<std::string> commit;  // unchanged, not validated here
  std::optional<std::string> cache_path;
  std::optional<FilterKind> filter;  // absent: the option was not given
  std::uint64_t memory_limit = 0;    // megabytes of 1,048,576 bytes
};

// The parse result: `build` is the one subcommand.
struct Cli {
  Build build;
};

// The parser answered by itself (help or a command-line error); the process
// ends with this status and writes no result line.
struct CliExit {
  int status;
};

using CliParse = std::variant<Cli, CliExit>;

// The command definition. Each instance is a fresh definition; only the
// default text of `--memory-limit` is shared, computed once per process.
class CliCommand {
 public:
  CliCommand();
  ~CliCommand();
  CliCommand(const CliCommand&) = delete;
  CliCommand& operator=(const CliCommand&) = delete;

  // Parses `args` (the program's file name first). Help goes to `out`,
  // command-line errors and the help for a run without arguments to `err`.
  CliParse parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

  std::string help() const;        // the program's help
  std::string build_help() const;  // the help of `build`

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<CliCommand> cli_command();

// max(total ÷ 4 MiB, 64): a quarter of the physical memory in megabytes.
std::uint64_t default_memory_limit_mb(std::uint64_t total_physical_bytes);
// The same for this machine; a failed memory query counts as 0 bytes.
std::uint64_t default_memory_limit_mb();
// The decimal text of default_memory_limit_mb(), computed on first use.
const std::string& default_memory_limit_text();

// An unsigned 64-bit decimal: an optional '+', then one or more ASCII digits.
std::optional<std::uint64_t> parse_memory_limit(std::string_view text);

// The FilterKind of its exact, case-sensitive option text.
std::optional<FilterKind> parse_filter_kind(std::string_view text);

// The result record, printed once as compact JSON.
struct CliOutput {
  std::optional<std::pair<std::uint64_t, std::string>> success;  // (count, index dir)
  std::optional<std::string> error;

  static CliOutput failure(std::string message);
  static CliOutput succeeded(std::uint64_t count, std::string index_dir);

  // {"success":...,"error":...} without the final line feed.
  std::string to_json() const;
};

}  // namespace tandel::velto
