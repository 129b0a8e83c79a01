// Whatever the argument, its quoted form split again by the Windows rules
// gives back exactly that argument, alone and between others. An argument
// that a batch file may be given, quoted for cmd.exe and split at cmd's
// separators outside double quotes, is one argument whose %~ form (the
// surrounding quotes taken off) is that argument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/launcher/runner/command_line.h"

namespace {

// A batch file's arguments in %~ form, split as cmd.exe splits them.
std::vector<std::string> split_batch_arguments(std::string_view line) {
  static constexpr std::string_view kSeparators = " \t,;=\v\f";
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (kSeparators.find(line[i]) != std::string_view::npos) {
      ++i;
      continue;
    }
    std::string token;
    bool quoted = false;
    for (; i < line.size() && (quoted || kSeparators.find(line[i]) == std::string_view::npos);
         ++i) {
      if (line[i] == '"') quoted = !quoted;
      token.push_back(line[i]);
    }
    if (!token.empty() && token.front() == '"') token.erase(0, 1);
    if (!token.empty() && token.back() == '"') token.pop_back();
    out.push_back(std::move(token));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandel::sandbox::runner;
  const std::string argument(reinterpret_cast<const char*>(data), size);
  if (argument.find('\0') != std::string::npos) return 0;  // no command line can hold one
  const std::vector<std::string> alone = split_command_line(quote_argument(argument), false);
  if (alone.size() != 1 || alone[0] != argument) std::abort();
  const std::vector<std::string> command = {"prog", argument, "tail\\", ""};
  if (split_command_line(build_command_line(command), false) != command) std::abort();

  if (!check_batch_arguments("t.bat", {"t.bat", argument}).ok()) return 0;
  const std::vector<std::string> batch =
      split_batch_arguments(quote_batch_argument(argument) + " next");
  if (batch != std::vector<std::string>{argument, "next"}) std::abort();
  return 0;
}
