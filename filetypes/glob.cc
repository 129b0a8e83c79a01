/*
 * Parses glob text into tokens in one pass, then walks those tokens either to build an RE2 pattern
 * or to expand them into a finite list of literal texts. The Parser keeps a read position and the
 * last error message. Its sequence step reads plain characters and hands off to character_class
 * and alternation, and alternation calls back into sequence for each alternative. glob_to_regex
 * and glob_literals both take the tokens, so parse_glob must succeed before either can run.
 */
#include "filetypes/glob.h"

#include <fmt/format.h>

namespace tandel::filetypes {
namespace {

using Kind = GlobToken::Kind;

GlobToken make_token(Kind kind) {
  GlobToken token;
  token.kind = kind;
  return token;
}

class Parser {
 public:
  explicit Parser(std::string_view glob) : glob_(glob) {}

  // Every parsing step that returns false goes through fail first, so error_ always holds the
  // message reported here.
  Result<GlobTokens> run() {
    GlobTokens tokens;
    if (!sequence(tokens, /*in_alternation=*/false)) {
      return Error(ErrorCode::kInvalidArgument, std::move(error_));
    }
    return tokens;
  }

 private:
  // Parses up to the end of the glob or, inside braces, up to the ',' or '}'
  // that ends the alternative (left unconsumed).
  bool sequence(GlobTokens& out, bool in_alternation) {
    while (pos_ < glob_.size()) {
      const char c = glob_[pos_];
      // Inside braces the ',' or '}' is left for alternation to consume; at top level a ',' falls
      // to the default case and stays literal, so "a,b" matches itself.
      if (in_alternation && (c == ',' || c == '}')) return true;
      ++pos_;
      switch (c) {
        case '*':
          out.push_back(make_token(Kind::kAnyRun));
          break;
        case '?':
          out.push_back(make_token(Kind::kAnyChar));
          break;
        case '[':
          if (!character_class(out)) return false;
          break;
        case '{':
          if (in_alternation) return fail("nested alternate groups are not allowed");
          if (!alternation(out)) return false;
          break;
        case '}':
          return fail("unopened alternate group; missing '{'");
        default:
          // Adjacent ordinary characters join one literal token: "ab*" gives kLiteral "ab" and
          // then kAnyRun.
          if (out.empty() || out.back().kind != Kind::kLiteral) {
            out.push_back(make_token(Kind::kLiteral));
          }
          out.back().text.push_back(c);
      }
    }
    // Reaching the end of the text while inside braces means the '}' never came.
    if (in_alternation) return fail("unclosed alternate group; missing '}'");
    return true;
  }

  bool character_class(GlobTokens& out) {
    GlobToken token = make_token(Kind::kClass);
    // A '!' or '^' negates only right after the '['; anywhere later it is a member.
    if (pos_ < glob_.size() && (glob_[pos_] == '!' || glob_[pos_] == '^')) {
      token.negated = true;
      ++pos_;
    }
    bool first = true;
    while (true) {
      if (pos_ >= glob_.size()) return fail("unclosed character class; missing ']'");
      const auto c = static_cast<unsigned char>(glob_[pos_++]);
      // A ']' right after the opening (or after the negation mark) is a member, so "[]a]" holds
      // ']' and 'a', and "[]" never closes.
      if (c == ']' && !first) break;
      first = false;
      if (c >= 0x80) return fail("non-ASCII characters in a character class are not supported");
      // A '-' forms a range only when a member follows it before ']'. In "[a-]" this test fails at
      // 'a', and on the next turn the '-' is taken as a plain member.
      const bool range = pos_ + 1 < glob_.size() && glob_[pos_] == '-' && glob_[pos_ + 1] != ']';
      if (!range) {
        token.members.set(c);
        continue;
      }
      const auto last = static_cast<unsigned char>(glob_[pos_ + 1]);
      pos_ += 2;
      if (last >= 0x80) return fail("non-ASCII characters in a character class are not supported");
      if (c > last) return fail(fmt::format("invalid range; '{}' > '{}'", char(c), char(last)));
      for (unsigned m = c; m <= last; ++m) token.members.set(m);
    }
    out.push_back(std::move(token));
    return true;
  }

  bool alternation(GlobTokens& out) {
    GlobToken token = make_token(Kind::kAlternation);
    while (true) {
      GlobTokens alternative;
      if (!sequence(alternative, /*in_alternation=*/true)) return false;
      token.alternatives.push_back(std::move(alternative));
      // sequence returns true inside braces only on a ',' or '}', so pos_ points at one of them. A
      // ',' starts the next alternative. An empty alternative, as in "{,x}", is an empty token
      // list.
      if (glob_[pos_++] == '}') break;
    }
    out.push_back(std::move(token));
    return true;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::string_view glob_;
  std::size_t pos_ = 0;
  std::string error_;
};

// One UTF-8 character other than '/', for a Latin-1 pattern. Bytes that begin
// no valid sequence match no `?`, so a valid name never splits a character.
constexpr std::string_view kMultiByteChar =
    R"([\xc0-\xdf][\x80-\xbf]|[\xe0-\xef][\x80-\xbf]{2}|[\xf0-\xf7][\x80-\xbf]{3})";

// Bytes other than ASCII letters and digits become \xNN escapes, so regex metacharacters and high
// bytes in a glob are always literal: '.' becomes \x2e.
void append_byte(std::string& out, unsigned char c) {
  const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (plain) {
    out.push_back(static_cast<char>(c));
  } else {
    out += fmt::format("\\x{:02x}", c);
  }
}

// Members are ASCII only because the parser refuses bytes of 0x80 and above, so 128 bits cover
// every member.
void append_members(std::string& out, const std::bitset<128>& members) {
  for (unsigned c = 0; c < 128; ++c) {
    if (members.test(c)) append_byte(out, static_cast<unsigned char>(c));
  }
}

void append_regex(std::string& out, const GlobTokens& tokens) {
  for (const GlobToken& token : tokens) {
    switch (token.kind) {
      case Kind::kLiteral:
        for (char c : token.text) append_byte(out, static_cast<unsigned char>(c));
        break;
      case Kind::kAnyRun:
        out += "[^/]*";
        break;
      case Kind::kAnyChar:
        // One ASCII byte other than '/', or one well-formed multi-byte UTF-8 character.
        out += "(?:[^/\\x80-\\xff]|";
        out += kMultiByteChar;
        out += ')';
        break;
      case Kind::kClass:
        // The single-byte branch excludes the members, '/' and all high bytes; one multi-byte
        // character is then allowed. So "[^a]" matches "é" but not "a" or "/".
        if (token.negated) {
          out += "(?:[^/";
          append_members(out, token.members);
          out += "\\x80-\\xff]|";
          out += kMultiByteChar;
          out += ')';
        } else {
          out += '[';
          append_members(out, token.members);
          out += ']';
        }
        break;
      case Kind::kAlternation:
        out += "(?:";
        for (std::size_t i = 0; i < token.alternatives.size(); ++i) {
          if (i > 0) out += '|';
          append_regex(out, token.alternatives[i]);
        }
        out += ')';
        break;
    }
  }
}

// Appends to `texts` every text that `tokens[from..]` matches, each prefixed
// by one of `texts`; false when that is not a finite list of at most `limit`.
bool expand(const GlobTokens& tokens, std::size_t from, std::vector<std::string>& texts,
            std::size_t limit) {
  for (std::size_t i = from; i < tokens.size(); ++i) {
    const GlobToken& token = tokens[i];
    std::vector<std::string> next;
    switch (token.kind) {
      case Kind::kLiteral:
        for (std::string& t : texts) t += token.text;
        continue;
      case Kind::kClass:
        // The size is checked before copying. For "*.[0-9][0-9][0-9]" the prefix counts grow 1,
        // 10, 100, then 100 × 10 = 1000, which is over a limit of 256, so the expansion stops.
        if (token.negated || texts.size() * token.members.count() > limit) return false;
        for (const std::string& t : texts) {
          for (unsigned c = 0; c < 128; ++c) {
            // Members are visited in ascending byte order, so "[chH]" gives ".H", ".c", ".h".
            if (token.members.test(c)) next.push_back(t + static_cast<char>(c));
          }
        }
        break;
      case Kind::kAlternation:
        for (const GlobTokens& alternative : token.alternatives) {
          // Each alternative extends its own copy of the current prefixes. The branches are
          // appended, and the limit is checked after each one.
          std::vector<std::string> branch = texts;
          if (!expand(alternative, 0, branch, limit)) return false;
          next.insert(next.end(), branch.begin(), branch.end());
          if (next.size() > limit) return false;
        }
        break;
      case Kind::kAnyRun:
      case Kind::kAnyChar:
        // `*` and `?` match unboundedly many texts. A leading `*` of a suffix glob never reaches
        // this point, because the caller starts at token 1.
        return false;
    }
    texts = std::move(next);
  }
  return true;
}

}  // namespace

Result<GlobTokens> parse_glob(std::string_view glob) { return Parser(glob).run(); }

std::string glob_to_regex(const GlobTokens& tokens) {
  std::string out;
  append_regex(out, tokens);
  return out;
}

std::optional<GlobLiterals> glob_literals(const GlobTokens& tokens, std::size_t limit) {
  GlobLiterals literals;
  literals.suffix = !tokens.empty() && tokens.front().kind == Kind::kAnyRun;
  // Expansion starts from one empty prefix, so the first literal or class writes the first texts.
  literals.texts.emplace_back();
  if (!expand(tokens, literals.suffix ? 1 : 0, literals.texts, limit)) return std::nullopt;
  if (literals.suffix) {
    for (const std::string& t : literals.texts) {
      // Each fixed part must begin with '.': "*README" and a lone "*" (one empty text) give
      // nothing, while "*.rs" gives the suffix ".rs".
      if (t.empty() || t.front() != '.') return std::nullopt;
    }
  }
  return literals;
}

}  // namespace tandel::filetypes
