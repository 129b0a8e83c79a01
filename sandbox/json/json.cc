/*
 * Reads JSON text in one forward pass, tracking the byte offset, the line and where that line
 * starts, so every value and key records where it begins and ends and every error names where the
 * reader stopped. Parser holds that cursor and the first error it meets. Each of its methods that
 * returns false has already stored that error through fail_bool, and parse_document hands it back.
 * In filtering mode only the top-level object differs: members that are not kept are walked by
 * skip_value, a loop that raises the same errors without building a tree. The free functions turn
 * a parsed Value into typed results or positioned type errors, and quote strings for output.
 */
#include "sandbox/json/json.h"

#include <charconv>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tandel::sandbox::json {
namespace {

// The four white-space bytes JSON allows; any other byte, form feed included, stops skip_ws.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

// One Parser reads one text once: pos_ only moves forward, and the error it keeps is the first
// fault found, because every reading method returns at its first false.
class Parser {
 public:
  // `text` is viewed, not copied, so it must outlive the parser; kept_keys_ matters only when
  // `filter` is true.
  explicit Parser(std::string_view text, std::span<const std::string_view> kept_keys = {},
                  bool filter = false)
      : text_(text), kept_keys_(kept_keys), filter_(filter) {}

  // Whether a value left out by the filter nested deeper than kMaxDepth.
  bool left_out_too_deep() const { return left_out_too_deep_; }

  // White space is skipped before and after the single value. A trailing byte is consumed before
  // failing so the column points at it: for "{} x" the reader stands on the x, column 4.
  Result<Value> parse_document() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    Value value;
    // parse_value has already stored the error it stopped on.
    if (!parse_value(value, 0)) return std::move(*error_);
    skip_ws();
    if (!at_end()) {
      ++pos_;
      return fail("trailing characters");
    }
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Callers check at_end() first; each path into parse_value makes sure a byte is there.
  char peek() const { return text_[pos_]; }

  // Where the reader stands: the last character read.
  Position here() const { return {line_, static_cast<std::uint32_t>(pos_ - line_start_)}; }
  // The character at `pos_`, as the next one to be read.
  Position next() const { return {line_, static_cast<std::uint32_t>(pos_ - line_start_ + 1)}; }

  // Stores the error at here() and returns a copy. Failing methods consume the offending byte
  // first, so here() names that byte.
  Error fail(std::string_view message) {
    error_ = error_at(message, here());
    return *error_;
  }
  bool fail_bool(std::string_view message) {
    fail(message);
    return false;
  }

  // Only here does the line count advance. A raw newline inside a string is refused as a control
  // byte before it could be counted, so each newline the reader passes is white space. line_start_
  // becomes the offset just after the newline, which makes the next byte column 1.
  void skip_ws() {
    while (!at_end() && is_ws(peek())) {
      if (peek() == '\n') {
        line_++;
        line_start_ = pos_ + 1;
      }
      ++pos_;
    }
  }

  bool expect_literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return fail_bool("EOF while parsing a value");
      ++pos_;
      if (text_[pos_ - 1] != c) return fail_bool("expected ident");
    }
    return true;
  }

  // Dispatches on the first byte. start is taken before anything is consumed and end after the
  // last byte, so a string's end is its closing quote. Containers get depth + 1 and check it on
  // entry: a top-level array is depth 1, so 128 nested arrays pass and 129 fail.
  bool parse_value(Value& out, int depth) {
    out.start = next();
    switch (peek()) {
      case 'n':
        out.kind = Kind::kNull;
        if (!expect_literal("null")) return false;
        break;
      case 't':
        out.kind = Kind::kBool;
        out.boolean = true;
        if (!expect_literal("true")) return false;
        break;
      case 'f':
        out.kind = Kind::kBool;
        if (!expect_literal("false")) return false;
        break;
      case '"':
        out.kind = Kind::kString;
        ++pos_;
        if (!parse_string(out.text)) return false;
        break;
      case '[':
        out.kind = Kind::kArray;
        ++pos_;
        if (!parse_array(out, depth + 1)) return false;
        break;
      case '{':
        out.kind = Kind::kObject;
        ++pos_;
        if (!parse_object(out, depth + 1)) return false;
        break;
      default:
        // A number can only begin with '-' or a digit; any other byte is consumed and refused.
        if (peek() == '-' || is_digit(peek())) {
          out.kind = Kind::kNumber;
          if (!parse_number(out.text)) return false;
          break;
        }
        ++pos_;
        return fail_bool("expected value");
    }
    out.end = here();
    return true;
  }

  // Follows the JSON number grammar: an optional minus, then a lone 0 or a run of digits, an
  // optional fraction with at least one digit, and an optional exponent with an optional sign and
  // at least one digit. The text is kept exactly as written. In "01" the reader stops on the 1,
  // column 2.
  bool parse_number(std::string& out) {
    const std::size_t begin = pos_;
    if (peek() == '-') ++pos_;
    if (at_end()) return fail_bool("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) {
        ++pos_;
        return fail_bool("invalid number");
      }
    } else if (is_digit(peek())) {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      ++pos_;
      return fail_bool("invalid number");
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end()) return fail_bool("EOF while parsing a value");
      if (!is_digit(peek())) {
        ++pos_;
        return fail_bool("invalid number");
      }
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail_bool("EOF while parsing a value");
      if (!is_digit(peek())) {
        ++pos_;
        return fail_bool("invalid number");
      }
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    out.assign(text_.substr(begin, pos_ - begin));
    return true;
  }

  // Accumulates four hex digits of either case, most significant first: "00e9" gives 0xE9. A
  // non-hex byte is consumed before the error.
  bool read_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_bool("EOF while parsing a string");
      const char c = text_[pos_++];
      out <<= 4;
      if (is_digit(c)) {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail_bool("invalid escape");
      }
    }
    return true;
  }

  // After the opening quote; leaves the reader after the closing quote.
  bool parse_string(std::string& out) {
    while (true) {
      if (at_end()) return fail_bool("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw bytes below 0x20, newline included, are refused even inside strings.
      if (c < 0x20) {
        ++pos_;
        return fail_bool("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        ++pos_;
        if (at_end()) return fail_bool("EOF while parsing a string");
        const char e = text_[pos_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            std::uint32_t unit = 0;
            if (!read_hex4(unit)) return false;
            char32_t cp = unit;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
              return fail_bool("lone leading surrogate in hex escape");
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
              // Two more bytes are needed for the backslash and the u; when they are missing the
              // failure is positioned without consuming anything.
              if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                if (pos_ + 1 >= text_.size()) return fail_bool("EOF while parsing a string");
                return fail_bool("unexpected end of hex escape");
              }
              pos_ += 2;
              std::uint32_t low = 0;
              if (!read_hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF)
                return fail_bool("lone leading surrogate in hex escape");
              cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            base::append_utf8(out, cp);
            break;
          }
          default:
            return fail_bool("invalid escape");
        }
        continue;
      }
      // On success decode_utf8 moves p past one whole sequence, and those bytes are appended as
      // they stand. On failure only the first byte is consumed, so "\"\xff\"" reports column 2.
      std::size_t p = pos_;
      char32_t cp = 0;
      if (!base::decode_utf8(text_, p, cp)) {
        ++pos_;
        return fail_bool("invalid unicode code point");
      }
      out.append(text_.substr(pos_, p - pos_));
      pos_ = p;
    }
  }

  // Called after the '['. The empty case is settled before the loop, so a ']' met inside the loop
  // always follows a comma and is a trailing comma. The separator is consumed before it is
  // checked, so "[1 2]" reports column 4, the 2.
  bool parse_array(Value& out, int depth) {
    if (depth > kMaxDepth) return fail_bool("recursion limit exceeded");
    skip_ws();
    if (at_end()) return fail_bool("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (at_end()) return fail_bool("EOF while parsing a value");
      if (peek() == ']') {
        ++pos_;
        return fail_bool("trailing comma");
      }
      Value item;
      if (!parse_value(item, depth)) return false;
      out.items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return fail_bool("EOF while parsing a list");
      const char c = text_[pos_++];
      if (c == ']') return true;
      if (c != ',') return fail_bool("expected `,` or `]`");
    }
  }

  // Mirrors parse_array. With filtering on, depth 1 means the members of the top-level object
  // only. A member whose key is not kept has its value checked by skip_value and is dropped, key
  // and all. Objects nested deeper are never filtered.
  bool parse_object(Value& out, int depth) {
    if (depth > kMaxDepth) return fail_bool("recursion limit exceeded");
    skip_ws();
    if (at_end()) return fail_bool("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      Member member;
      if (!read_key(member.key, member.key_end)) return false;
      if (filter_ && depth == 1 && !kept(member.key)) {
        if (!skip_value(depth)) return false;
      } else {
        if (!parse_value(member.value, depth)) return false;
        out.members.push_back(std::move(member));
      }
      skip_ws();
      if (at_end()) return fail_bool("EOF while parsing an object");
      const char c = text_[pos_++];
      if (c == '}') return true;
      if (c != ',') return fail_bool("expected `,` or `}`");
    }
  }

  // Compares the key byte for byte against each kept key in turn.
  bool kept(std::string_view key) const {
    for (std::string_view k : kept_keys_) {
      if (k == key) return true;
    }
    return false;
  }

  // Checks one value for well-formedness and keeps nothing of it. Its
  // containers nest without a limit: the open ones are kept on a stack of
  // their own, not on the call stack. The errors are those of parse_value.
  bool skip_value(int depth) {
    std::vector<char> open;  // the closing character of each open container
    Value scalar;
    std::string key;
    Position key_end;
    // Each round reads one value. An opening bracket pushes its closer and then either closes at
    // once or goes on to its first element. A scalar goes through parse_value, which never meets a
    // container here.
    for (;;) {
      // A value is expected here, white space skipped.
      if (peek() == '[' || peek() == '{') {
        const char closing = peek() == '[' ? ']' : '}';
        ++pos_;
        open.push_back(closing);
        // Matches parse_array's check, which gives depth + 1 for the first container, but only
        // records the excess and reads on. Under the top-level object (depth 1), 128 nested arrays
        // reach 129 and set the flag; 127 do not.
        if (depth + static_cast<int>(open.size()) > kMaxDepth) left_out_too_deep_ = true;
        skip_ws();
        if (at_end()) {
          return fail_bool(closing == ']' ? "EOF while parsing a list"
                                          : "EOF while parsing an object");
        }
        if (peek() == closing) {
          ++pos_;
          open.pop_back();
        } else if (closing == '}') {
          // The object's first key; continue returns to the top to read its value.
          if (!read_key(key, key_end)) return false;
          continue;
        } else {
          // The array's first element; white space is already skipped and a byte is known to be
          // there.
          continue;
        }
      } else {
        // parse_string appends to text rather than replacing it, so the reused scalar must be
        // emptied each time.
        scalar.text.clear();
        if (!parse_value(scalar, depth)) return false;
      }
      // After a value: close containers until one goes on with a comma.
      for (;;) {
        // An empty stack means the skipped value is complete, and the caller reads the separator
        // after it.
        if (open.empty()) return true;
        const char closing = open.back();
        skip_ws();
        if (at_end()) {
          return fail_bool(closing == ']' ? "EOF while parsing a list"
                                          : "EOF while parsing an object");
        }
        const char c = text_[pos_++];
        if (c == closing) {
          open.pop_back();
          continue;
        }
        if (c != ',') {
          return fail_bool(closing == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
        }
        skip_ws();
        // After a comma an object needs its next key and an array its next value. A ']' there is
        // refused as a trailing comma, just as parse_array refuses it.
        if (closing == '}') {
          if (!read_key(key, key_end)) return false;
        } else {
          if (at_end()) return fail_bool("EOF while parsing a value");
          if (peek() == ']') {
            ++pos_;
            return fail_bool("trailing comma");
          }
        }
        break;
      }
    }
  }

  // Reads an object member's key and colon, white space skipped before it;
  // leaves the reader at the member's value.
  bool read_key(std::string& key, Position& key_end) {
    // The empty object is settled by the caller, so a '}' here follows a comma and is named a
    // trailing comma. key_end is the closing quote. The final EOF check lets the caller peek at
    // the value without checking again. For "{\"a\" 1}" the 1 is consumed while looking for the
    // colon, giving column 6.
    if (at_end()) return fail_bool("EOF while parsing an object");
    if (peek() != '"') {
      const bool closing = peek() == '}';
      ++pos_;
      return fail_bool(closing ? "trailing comma" : "key must be a string");
    }
    ++pos_;
    key.clear();
    if (!parse_string(key)) return false;
    key_end = here();
    skip_ws();
    if (at_end()) return fail_bool("EOF while parsing an object");
    if (text_[pos_++] != ':') return fail_bool("expected `:`");
    skip_ws();
    if (at_end()) return fail_bool("EOF while parsing a value");
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  // Set by fail; parse_document moves it out on failure.
  std::optional<Error> error_;
  std::span<const std::string_view> kept_keys_;
  bool filter_ = false;
  // Set only by skip_value; a deep left-out value does not fail the parse.
  bool left_out_too_deep_ = false;
};

// The text has already passed parse_number, so the absence of '.', 'e' and 'E' means a plain
// integer: "-2" counts as one, "1e0" does not.
bool is_integer_text(const std::string& number) {
  return number.find_first_of(".eE") == std::string::npos;
}

}  // namespace

// A fresh parser for each call; nothing survives it.
Result<Value> parse(std::string_view text) { return Parser(text).parse_document(); }

Result<FilteredDocument> parse_keeping(std::string_view text,
                                       std::span<const std::string_view> kept_keys) {
  Parser parser(text, kept_keys, true);
  // Errors return unchanged; the flag is read only after a successful parse.
  ASSIGN_OR_RETURN(root, parser.parse_document());
  return FilteredDocument{std::move(root), parser.left_out_too_deep()};
}

std::string positioned(std::string_view message, Position position) {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

Error error_at(std::string_view message, Position position) {
  return Error(ErrorCode::kInvalidArgument, positioned(message, position));
}

// A Kind outside the enumerators falls through to "value".
std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kNumber:
      return is_integer_text(value.text) ? fmt::format("integer `{}`", value.text)
                                         : fmt::format("floating point `{}`", value.text);
    case Kind::kString: {
      std::string quoted;
      append_quoted(quoted, value.text);
      return "string " + quoted;
    }
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return "value";
}

// Positioned at the value's last byte, for a string its closing quote.
Error invalid_type(const Value& value, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", describe(value), expected),
                  value.end);
}

// Only integer-looking number text goes on to conversion. A leading minus, "-0" included, and
// anything above 4294967295 are invalid values positioned at the last digit, so "4294967296"
// reports column 10. The grammar leaves only digits here, so from_chars reads the whole text.
Result<std::uint32_t> read_u32(const Value& value) {
  if (value.kind != Kind::kNumber || !is_integer_text(value.text))
    return invalid_type(value, "u32");
  std::uint32_t out = 0;
  const char* first = value.text.data();
  const char* last = first + value.text.size();
  if (value.text[0] == '-' || std::from_chars(first, last, out).ec != std::errc()) {
    return error_at(fmt::format("invalid value: integer `{}`, expected u32", value.text),
                    value.end);
  }
  return out;
}

Result<std::string> read_string(const Value& value, std::string_view expected) {
  if (value.kind != Kind::kString) return invalid_type(value, expected);
  return value.text;
}

// Fails on the first item that is not a string, positioned at that item's end.
Result<std::vector<std::string>> read_string_list(const Value& value) {
  if (value.kind != Kind::kArray) return invalid_type(value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.items.size());
  for (const Value& item : value.items) {
    ASSIGN_OR_RETURN(text, read_string(item));
    out.push_back(std::move(text));
  }
  return out;
}

Result<bool> read_bool(const Value& value) {
  if (value.kind != Kind::kBool) return invalid_type(value, "a boolean");
  return value.boolean;
}

// Takes a string, or an object's first key, as the name. The name is looked up before the object's
// value is checked, so an unknown name is reported first. An empty object fails at its end, and
// any other kind fails at its start.
Result<std::size_t> read_unit_variant(const Value& value,
                                      const std::vector<std::string_view>& names) {
  const std::string* name = nullptr;
  Position name_end = value.end;
  if (value.kind == Kind::kString) {
    name = &value.text;
  } else if (value.kind == Kind::kObject) {
    if (value.members.empty()) return error_at("expected value", value.end);
    name = &value.members[0].key;
    name_end = value.members[0].key_end;
  } else {
    return error_at("expected value", value.start);
  }
  std::size_t index = 0;
  while (index < names.size() && names[index] != *name) ++index;
  // Lists the names for the error: two give "`allow` or `deny`", three give "`a`, `b` or `c`".
  if (index == names.size()) {
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += (i + 1 == names.size()) ? " or " : ", ";
      expected += fmt::format("`{}`", names[i]);
    }
    return error_at(fmt::format("unknown variant `{}`, expected {}", *name, expected), name_end);
  }
  if (value.kind == Kind::kObject) {
    const Value& unit = value.members[0].value;
    if (unit.kind != Kind::kNull) return invalid_type(unit, "unit variant");
    // A second member fails at its key's closing quote.
    if (value.members.size() > 1) return error_at("expected `}`", value.members[1].key_end);
  }
  return index;
}

// Works byte by byte: bytes from 0x80 up are copied unchanged, so valid UTF-8 stays valid.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace tandel::sandbox::json
