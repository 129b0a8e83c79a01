// Runs the veltoctl program of this build and reads what it gives back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/support.h"

namespace tandel::testing {

// Runs the built veltoctl with `args`.
CommandResult run_veltoctl(const std::vector<std::string>& args,
                           const CommandOptions& options = {});

// veltoctl's result line: success with the entries counted and the index
// directory, or the error. Output that is not one line of one JSON object
// fails the calling test (and leaves `parsed` false).
struct ResultLine {
  bool parsed = false;
  bool success = false;
  std::uint64_t count = 0;
  std::string path;
  std::string error;
};
ResultLine parse_result(const std::string& out);

// The paths of the files the index in `dir` holds, sorted; a malformed index
// fails the calling test.
std::vector<std::string> indexed_files(const std::string& dir);

}  // namespace tandel::testing
