/*
 * Builds the texts for a command run without doing any I/O: the order of environment names, a
 * byte-capped preview of the command, and, for batch files, a test for arguments that cmd.exe
 * would read as syntax and the cmd.exe command line that runs them. check_batch_arguments must
 * pass an argument list before it goes to quote_batch_argument or batch_command_line, because
 * those two only deal with cmd.exe's splitting and path expansion.
 */
#include "sandbox/launcher/runner/command_line.h"

#include "platform/variable_names.h"

namespace tandel::sandbox::runner {

bool compare_env_names(std::string_view a, std::string_view b) {
  // A nonzero system order decides. Only names the system calls equal, such as "PATH" and "Path"
  // under a case-insensitive order, fall through to bytes, where "PATH" comes first because 'A' is
  // below 'a'.
  const int order = platform::compare_variable_names(a, b);
  if (order != 0) return order < 0;
  return a < b;  // compares as unsigned bytes
}

std::string command_preview(const std::vector<std::string>& command) {
  std::string joined;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += command[i];
  }
  if (joined.size() <= kPreviewBytes) return joined;
  std::size_t cut = kPreviewBytes;
  // Never keep the first bytes of a character whose last bytes fall away.
  while (cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) --cut;
  joined.resize(cut);
  return joined;
}

bool is_batch_file(std::string_view program) {
  // Windows drops trailing dots and spaces from a file name: "t.bat." and
  // "t.bat " open t.bat.
  const std::size_t last = program.find_last_not_of(". ");
  if (last == std::string_view::npos) return false;
  program = program.substr(0, last + 1);
  // Fewer than four bytes cannot end in ".bat" or ".cmd"; for example, "cmd." trims to "cmd" and
  // fails here.
  if (program.size() < 4) return false;
  std::string ext(program.substr(program.size() - 4));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".bat" || ext == ".cmd";
}

Status check_batch_arguments(std::string_view program, const std::vector<std::string>& command) {
  static constexpr std::string_view kCmdSyntax = "&|<>^()%!\"\r\n";
  // Starts at 1 because command[0] is the program and is not checked as an argument.
  for (std::size_t i = 1; i < command.size(); ++i) {
    const std::size_t at = command[i].find_first_of(kCmdSyntax);
    if (at == std::string::npos) continue;
    const char c = command[i][at];
    std::string shown = c == '\r'   ? "a carriage return"
                        : c == '\n' ? "a line feed"
                                    : std::string("'") + c + "'";
    return Error(ErrorCode::kInvalidArgument,
                 "argument " + std::to_string(i) + " of batch file " + std::string(program) +
                     " holds " + shown +
                     ", which cmd.exe would read as a command separator or an expansion; such "
                     "arguments are not safely quotable for cmd.exe");
  }
  return {};
}

std::string quote_batch_argument(std::string_view argument) {
  static constexpr std::string_view kCmdSeparators = " \t,;=\v\f";
  // An empty argument is quoted too, so it stays one argument instead of vanishing between
  // separators.
  if (!argument.empty() && argument.find_first_of(kCmdSeparators) == std::string_view::npos) {
    return std::string(argument);
  }
  return "\"" + std::string(argument) + "\"";
}

Result<std::string> batch_command_line(std::string_view script,
                                       const std::vector<std::string>& command) {
  // cmd.exe expands %NAME% even between quotes; "%" followed by the empty
  // substring of the always-defined CD variable stays one plain "%" and
  // keeps a following "NAME%" from forming a name.
  static constexpr std::string_view kPlainPercent = "%%cd:~,%";
  // With /s, cmd.exe removes the first and last double quote after /c. The second quote here opens
  // the script path, and the quote added at the end closes the outer pair.
  std::string line = "cmd.exe /d /e:ON /v:OFF /s /c \"\"";
  for (const char c : script) {
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) {
      return Error(ErrorCode::kInvalidArgument,
                   "the path of batch file " + std::string(script) +
                       " holds a double quote or a control character, which cmd.exe cannot be "
                       "given as part of a file name");
    }
    if (c == '%') {
      // Example: "C:\p%OS%q" becomes "C:\p%%cd:~,%OS%%cd:~,%q", so no plain "%OS%" is left to
      // expand.
      line += kPlainPercent;
    } else {
      line.push_back(c);
    }
  }
  line += "\"";
  for (std::size_t i = 1; i < command.size(); ++i) {
    line += ' ';
    line += quote_batch_argument(command[i]);
  }
  line += "\"";
  return line;
}

}  // namespace tandel::sandbox::runner
