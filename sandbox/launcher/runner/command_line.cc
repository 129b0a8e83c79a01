#include "sandbox/launcher/runner/command_line.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace tandel::sandbox::runner {

namespace {

struct UpperMapping {
  char32_t from;
  std::array<char32_t, 3> to;  // unused places are 0
};

constexpr UpperMapping kUpperTable[] = {
#include "sandbox/launcher/runner/unicode_upper_table.inc"
};

// The upper-case form of `text`; with `one_for_one`, characters whose
// upper-case form is several characters stay as they are.
std::string upper(std::string_view text, bool one_for_one) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t c = 0;
    if (!base::decode_utf8(text, pos, c)) {
      out.push_back(text[start]);
      pos = start + 1;
      continue;
    }
    const auto* entry =
        std::lower_bound(std::begin(kUpperTable), std::end(kUpperTable), c,
                         [](const UpperMapping& m, char32_t key) { return m.from < key; });
    if (entry == std::end(kUpperTable) || entry->from != c || (one_for_one && entry->to[1] != 0)) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    for (char32_t u : entry->to) {
      if (u != 0) base::append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

std::string unicode_upper(std::string_view text) { return upper(text, false); }

std::string unicode_simple_upper(std::string_view text) { return upper(text, true); }

bool compare_env_names(std::string_view a, std::string_view b) {
  const std::string ua = unicode_upper(a);
  const std::string ub = unicode_upper(b);
  if (ua != ub) return ua < ub;  // std::string compares as unsigned bytes
  return a < b;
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
  if (program.size() < 4) return false;
  std::string ext(program.substr(program.size() - 4));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".bat" || ext == ".cmd";
}

Status check_batch_arguments(std::string_view program, const std::vector<std::string>& command) {
  static constexpr std::string_view kCmdSyntax = "&|<>^()%!\"\r\n";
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

Result<std::string> batch_command_line(std::string_view script,
                                       const std::vector<std::string>& command) {
  // cmd.exe expands %NAME% even between quotes; "%" followed by the empty
  // substring of the always-defined CD variable stays one plain "%" and
  // keeps a following "NAME%" from forming a name.
  static constexpr std::string_view kPlainPercent = "%%cd:~,%";
  std::string line = "cmd.exe /d /e:ON /v:OFF /s /c \"\"";
  for (const char c : script) {
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) {
      return Error(ErrorCode::kInvalidArgument,
                   "the path of batch file " + std::string(script) +
                       " holds a double quote or a control character, which cmd.exe cannot be "
                       "given as part of a file name");
    }
    if (c == '%') {
      line += kPlainPercent;
    } else {
      line.push_back(c);
    }
  }
  line += "\"";
  for (std::size_t i = 1; i < command.size(); ++i) {
    line += ' ';
    line += quote_argument(command[i]);
  }
  line += "\"";
  return line;
}

}  // namespace tandel::sandbox::runner
