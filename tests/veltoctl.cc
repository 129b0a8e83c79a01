/*
 * Test helpers around the veltoctl binary: run it with given arguments, parse its single JSON
 * output line into a ResultLine, and list the paths an index directory records. Bad output or
 * unreadable indexes raise a test failure and return an empty result.
 */
#include "tests/veltoctl.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "velto/format/index_reader.h"

namespace tandel::testing {

CommandResult run_veltoctl(const std::vector<std::string>& args, const CommandOptions& options) {
  std::vector<std::string> argv = {VELTOCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, options);
}

ResultLine parse_result(const std::string& out) {
  ResultLine line;
  // Requires exactly one trailing newline and no other: "{}\n" passes, "a\nb\n" fails.
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) {
    ADD_FAILURE() << "not one line: " << out;
    return line;
  }
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  const auto json = nlohmann::json::parse(out, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    ADD_FAILURE() << "not JSON: " << out;
    return line;
  }
  line.parsed = true;
  // A success result is an array of [count, path]; anything else is read as an error string.
  if (json["success"].is_array()) {
    line.success = true;
    line.count = json["success"][0].get<std::uint64_t>();
    line.path = json["success"][1].get<std::string>();
  } else {
    line.error = json["error"].get<std::string>();
  }
  return line;
}

std::vector<std::string> indexed_files(const std::string& dir) {
  auto index = tandel::velto::read_index(dir);
  if (!index.ok()) {
    ADD_FAILURE() << index.error().message();
    return {};
  }
  std::vector<std::string> paths = index->metadata.paths;
  // Sorted so tests need not depend on the order the index stores paths.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace tandel::testing
