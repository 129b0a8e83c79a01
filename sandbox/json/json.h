// A small strict JSON reader for the sandbox's documents, and the writer side
// of its strings.
//
// `parse` takes the whole text and returns a tree that keeps every object
// member in document order (a key given twice appears twice, so callers can
// refuse duplicates) with the position of every value and key, or an error
// whose message ends with " at line L column C". It does no I/O and keeps no
// state; any thread may call it.
//
// Positions: lines count from 1, columns are 1-based byte offsets within the
// line of the last character that was read (0 before the first character of a
// line), which is where a reader that stops at the fault stands.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tandel::sandbox::json {

struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;

struct Value {
  Kind kind = Kind::kNull;
  Position start;  // the value's first character
  Position end;    // the value's last character
  bool boolean = false;
  // kString: the decoded contents; kNumber: the number exactly as written.
  std::string text;
  std::vector<Value> items;     // kArray
  std::vector<Member> members;  // kObject, in document order, duplicates kept
};

struct Member {
  std::string key;
  Position key_end;  // the closing quote of the key
  Value value;
};

// Nesting deeper than this is an error ("recursion limit exceeded").
inline constexpr int kMaxDepth = 128;

// Reads `text` as exactly one JSON value surrounded by optional white space.
// Errors carry ErrorCode::kInvalidArgument and the positioned message.
Result<Value> parse(std::string_view text);

// A document read by parse_keeping.
struct FilteredDocument {
  Value root;
  // A value that was left out nested deeper than kMaxDepth, so `parse`
  // refuses the same text.
  bool left_out_too_deep = false;
};

// Reads `text` as `parse` does, except that when the document is an object,
// the value of a member whose key is not in `kept_keys` is only checked for
// well-formedness, with no limit on its nesting, and the member is left out
// of the tree.
Result<FilteredDocument> parse_keeping(std::string_view text,
                                       std::span<const std::string_view> kept_keys);

// `message` + " at line L column C".
std::string positioned(std::string_view message, Position position);
// An kInvalidArgument error with the positioned message.
Error error_at(std::string_view message, Position position);

// How a type error names the value it found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);
// "invalid type: {describe(value)}, expected {expected}" at the value's end.
Error invalid_type(const Value& value, std::string_view expected);

// Reads an unsigned 32-bit integer ("invalid type"/"invalid value" errors
// otherwise, naming "u32").
Result<std::uint32_t> read_u32(const Value& value);
// Reads a string; `expected` names what was wanted in the type error.
Result<std::string> read_string(const Value& value, std::string_view expected = "a string");
// Reads an array of strings.
Result<std::vector<std::string>> read_string_list(const Value& value);
// Reads a bool.
Result<bool> read_bool(const Value& value);

// Reads a unit variant: a string naming it, or an object whose one key names
// it and whose value is null. `names` lists the accepted names; the unknown
// variant error reads "unknown variant `x`, expected `a` or `b`". Returns the
// index of the name in `names`.
Result<std::size_t> read_unit_variant(const Value& value,
                                      const std::vector<std::string_view>& names);

// Appends `text` as a JSON string: quotation mark and backslash escaped,
// \b \t \n \f \r for those controls, \u00XX (lowercase hex) for the other
// characters below U+0020, everything else (U+007F and non-ASCII included)
// unchanged.
void append_quoted(std::string& out, std::string_view text);

}  // namespace tandel::sandbox::json
