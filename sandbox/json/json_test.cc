/*
 * Checks the JSON reader against exact results. It covers member order, duplicates and positions
 * in the tree, and each error message with its line and column. It also checks the nesting limit
 * and that the filtering reader refuses left-out values with the same message and position as the
 * tree reader. Finally it checks the wording of the typed readers' errors and how strings are
 * quoted.
 */
#include "sandbox/json/json.h"

#include <string>

#include <gtest/gtest.h>

namespace tandel::sandbox::json {
namespace {

TEST(JsonParse, KeepsMembersInOrderWithDuplicatesAndPositions) {
  auto value =
      parse("{\"a\": 1,\n \"b\": [true, null, \"x\\u00e9\\ud83d\\ude00\"], \"a\": -2.5e3}");
  ASSERT_TRUE(value.ok()) << value.error().message();
  ASSERT_EQ(value->kind, Kind::kObject);
  // Both "a" members are kept, in document order.
  ASSERT_EQ(value->members.size(), 3u);
  EXPECT_EQ(value->members[0].key, "a");
  EXPECT_EQ(value->members[2].key, "a");
  EXPECT_EQ(value->members[2].value.text, "-2.5e3");
  EXPECT_EQ(value->members[1].key_end.line, 2u);
  EXPECT_EQ(value->members[1].key_end.column, 4u);
  const Value& list = value->members[1].value;
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_TRUE(list.items[0].boolean);
  EXPECT_EQ(list.items[1].kind, Kind::kNull);
  // The escaped é and the surrogate pair for U+1F600 come out as UTF-8 bytes.
  EXPECT_EQ(list.items[2].text, "x\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonParse, ErrorsNameTheirPosition) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\n\n  tru", "EOF while parsing a value at line 3 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
  };
  // Columns name the last byte read: 0 for empty text, 3 after three spaces, and the offending
  // byte itself when it was consumed to report it.
  for (const auto& c : cases) {
    auto value = parse(c.text);
    ASSERT_FALSE(value.ok()) << c.text;
    EXPECT_EQ(value.error().message(), c.message) << c.text;
  }
}

TEST(JsonParse, RefusesNestingBeyondTheLimit) {
  // kMaxDepth nested arrays are accepted; one more is refused.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).ok());
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto value = parse(deep);
  ASSERT_FALSE(value.ok());
  EXPECT_NE(value.error().message().find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonParse, LeftOutValuesAreCheckedAsTheTreeReaderChecksThem) {
  // Every fault where the tree reader finds it, with its message and position.
  const std::vector<std::string> values = {
      "[[1,]]",
      "[{\"a\" 1}]",
      "[{\"a\":1,}]",
      "[[[",
      "{\"a\":[}",
      "[1 2]",
      "{1:2}",
      "[1,\n 2,\n x]",
      "{\"a\":1 \"b\"}",
      "[\"\\q\"]",
      "[tru]",
      "[-]",
      "{\"a\"",
      "{\"a\":",
      "[1,",
      "{\"a\":{}",
      "[[],[{}],{\"b\":[]}]",
  };
  const std::string_view kept[] = {"k"};
  for (const std::string& value : values) {
    // Each value becomes the member x beside the kept k. parse reads it into the tree while
    // parse_keeping walks it with skip_value, and the two must agree on success and on the exact
    // message.
    const std::string text = "{\"k\":1,\"x\":" + value + "}";
    auto tree = parse(text);
    auto filtered = parse_keeping(text, kept);
    ASSERT_EQ(tree.ok(), filtered.ok()) << value;
    if (!tree.ok()) {
      EXPECT_EQ(filtered.error().message(), tree.error().message()) << value;
    } else {
      // On success only k remains in the filtered tree.
      ASSERT_EQ(filtered->root.members.size(), 1u) << value;
      EXPECT_EQ(filtered->root.members[0].key, "k");
      EXPECT_FALSE(filtered->left_out_too_deep);
    }
  }
  // Beyond the tree reader's limit, a left-out value is still read, and said
  // to be too deep.
  const std::string deep =
      "{\"x\":" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}";
  // Under the top-level object, kMaxDepth arrays reach depth kMaxDepth + 1: parse refuses them,
  // while parse_keeping reads on and sets the flag.
  EXPECT_FALSE(parse(deep).ok());
  auto filtered = parse_keeping(deep, kept);
  ASSERT_TRUE(filtered.ok()) << filtered.error().message();
  EXPECT_TRUE(filtered->left_out_too_deep);
  const std::string limit =
      "{\"x\":" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}";
  // One array fewer reaches exactly kMaxDepth, so there is neither a refusal nor a flag.
  ASSERT_TRUE(parse(limit).ok());
  EXPECT_FALSE(parse_keeping(limit, kept)->left_out_too_deep);
}

TEST(JsonRead, TypedReadersWordTheirErrors) {
  auto read_u32_text = [](const char* text) {
    auto value = parse(text);
    // The parse result is used unchecked because every input here is valid JSON.
    auto out = read_u32(*value);
    return out.ok() ? std::to_string(*out) : out.error().message();
  };
  // The largest u32 passes; one more is out of range, reported at its last digit, column 10.
  EXPECT_EQ(read_u32_text("4294967295"), "4294967295");
  EXPECT_EQ(read_u32_text("4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(read_u32_text("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 2");
  EXPECT_EQ(read_u32_text("1.5"),
            "invalid type: floating point `1.5`, expected u32 at line 1 column 3");
  EXPECT_EQ(read_u32_text("\"1\""), "invalid type: string \"1\", expected u32 at line 1 column 3");

  auto list = read_string_list(*parse("[\"a\", 2]"));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(),
            "invalid type: integer `2`, expected a string at line 1 column 7");
}

TEST(JsonRead, UnitVariantsAsStringOrSingleKeyObject) {
  const std::vector<std::string_view> names = {"allow", "deny"};
  auto variant = [&](const char* text) {
    auto out = read_unit_variant(*parse(text), names);
    return out.ok() ? std::string(names[*out]) : out.error().message();
  };
  EXPECT_EQ(variant("\"deny\""), "deny");
  EXPECT_EQ(variant("{\"allow\": null}"), "allow");
  EXPECT_EQ(variant("\"Deny\""),
            "unknown variant `Deny`, expected `allow` or `deny` at line 1 column 6");
  // Names must match exactly, so a leading space counts; the column is the string's closing quote.
  EXPECT_EQ(variant("\" allow\""),
            "unknown variant ` allow`, expected `allow` or `deny` at line 1 column 8");
  // Neither a string nor an object, so the error is placed at the value's start.
  EXPECT_EQ(variant("null"), "expected value at line 1 column 1");
  // Only the start of the message is compared.
  EXPECT_EQ(variant("{\"allow\": 1}").substr(0, 42), "invalid type: integer `1`, expected unit v");
}

TEST(JsonWrite, EscapesAsTheLogExpects) {
  std::string out;
  // Fourteen bytes: each escape form, two control bytes in hex, then 0x7F and a UTF-8 é, which
  // pass unchanged.
  append_quoted(out, std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f\xC3\xA9", 14));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\"");
}

}  // namespace
}  // namespace tandel::sandbox::json
