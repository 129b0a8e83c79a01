/*
 * Turns an argument list into one Windows command line and splits a command line back into
 * arguments. quote_argument leaves text without white space or a double quote unchanged and
 * otherwise wraps it in quotes, escaping by counting backslashes. split_command_line undoes that
 * rule, and can first read the program name by a simpler rule in which quotes only toggle.
 * holds_white_space_or_quote decodes UTF-8, so that white space outside ASCII also forces quoting.
 */
#include "base/command_line.h"

#include "base/utf8.h"

namespace tandel::base {
namespace {

bool holds_white_space_or_quote(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    if (!decode_utf8(text, pos, c)) {
      ++pos;  // a stray byte is no white space
      continue;
    }
    if (c == U'"' || is_unicode_white_space(c)) return true;
  }
  return false;
}

}  // namespace

// An empty argument must be quoted to survive as an element, so only non-empty text with nothing
// to protect comes back unchanged.
std::string quote_argument(std::string_view argument) {
  if (!argument.empty() && !holds_white_space_or_quote(argument)) return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character is known: before a quote, n of them
    // become 2n+1, so the splitter halves them back to n and the odd one escapes the quote; n = 2
    // gives five backslashes and then the quote.
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes stand before the closing quote, so they are doubled to keep that quote
  // from being read as escaped.
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string build_command_line(const std::vector<std::string>& arguments) {
  std::string out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += quote_argument(arguments[i]);
  }
  return out;
}

std::vector<std::string> split_command_line(std::string_view line, bool first_is_program) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The program name ends at the first unquoted space or tab, and its backslashes are kept as they
  // are.
  if (first_is_program) {
    std::string program;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if ((c == ' ' || c == '\t') && !quoted) {
        break;
      } else {
        program.push_back(c);
      }
    }
    out.push_back(std::move(program));
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  }
  std::string current;
  bool in_quotes = false;
  bool was_in_quotes = false;  // an element that was quoted counts even when empty
  std::size_t backslashes = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // n backslashes before a quote give n/2, and an odd n makes the quote literal: three give
      // one backslash and a quote.
      current.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        current.push_back('"');
      } else if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
        current.push_back('"');
        ++i;
      } else {
        in_quotes = !in_quotes;
        was_in_quotes = true;
      }
      backslashes = 0;
      continue;
    }
    current.append(backslashes, '\\');
    backslashes = 0;
    if ((c == ' ' || c == '\t') && !in_quotes) {
      // An unquoted blank ends the element; runs of blanks add nothing unless the element was
      // quoted, which is how "" yields an empty argument.
      if (!current.empty() || was_in_quotes) out.push_back(std::move(current));
      current.clear();
      was_in_quotes = false;
    } else {
      current.push_back(c);
    }
  }
  // Backslashes at the very end of the line are not followed by a quote, so they are kept as they
  // are.
  current.append(backslashes, '\\');
  if (!current.empty() || was_in_quotes) out.push_back(std::move(current));
  return out;
}

}  // namespace tandel::base
