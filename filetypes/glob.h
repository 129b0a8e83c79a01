// File-name globs of the type table, parsed once and turned into the forms the
// matcher needs: an RE2 pattern, or a few literal names or suffixes.
//
// Semantics: `/` is a literal separator (`*` and `?` never match it), matching
// is case-sensitive and byte-exact, `\` is an ordinary character, and a glob
// matches a whole text. Syntax:
//   *        any run of characters other than '/', the empty run included
//   ?        one character other than '/' (a whole UTF-8 sequence)
//   [...]    one character of the class: ranges such as 0-9, a leading '!' or
//            '^' negates, a ']' first and a '-' first or last stand for
//            themselves; members must be ASCII
//   {a,b}    any one of the comma-separated alternatives (not nested)
// Every other character matches only itself.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tandel::filetypes {

struct GlobToken {
  enum class Kind : std::uint8_t { kLiteral, kAnyRun, kAnyChar, kClass, kAlternation };
  Kind kind = Kind::kLiteral;
  std::string text;                                  // Literal
  std::bitset<128> members;                          // Class
  bool negated = false;                              // Class
  std::vector<std::vector<GlobToken>> alternatives;  // Alternation
};

using GlobTokens = std::vector<GlobToken>;

// Parses `glob`; a syntax error is kInvalidArgument with a description of the
// error kind as its message.
Result<GlobTokens> parse_glob(std::string_view glob);

// An RE2 pattern, for Latin-1 (byte) encoding and full-text anchoring, that
// matches exactly the texts the glob matches.
std::string glob_to_regex(const GlobTokens& tokens);

// The glob as a short list of literal texts, when it is one: either every
// matching name is one of `texts` (`suffix` false), or the glob is `*`
// followed by a fixed part that starts with '.' and a name without '/'
// matches when it ends with one of `texts` (`suffix` true). Gives nothing when the glob needs
// more than `limit` texts or holds `?`, a negated class or a second `*`.
struct GlobLiterals {
  bool suffix = false;
  std::vector<std::string> texts;
};
std::optional<GlobLiterals> glob_literals(const GlobTokens& tokens, std::size_t limit);

}  // namespace tandel::filetypes
