/*
 * Runs parse_json_document and describe_json_value over tables of inputs. Accepted documents are
 * compared through dump, which writes the parsed value without spaces and with sorted object keys.
 * Refused ones are compared by their whole message, including the line and column where reading
 * stopped. Columns count bytes and start again at 0 after a line end.
 */
#include "info/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::info {
namespace {

// Builds arrays inside one another: a depth of 2 gives [[]]. A depth of 0 gives an empty text,
// which is no document.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, ReadsDocuments) {
  struct Case {
    std::string text;
    std::string compact;
  };
  // The two long numbers are the largest unsigned and the smallest signed 64-bit integer. An
  // exponent makes a number floating point, so 1e2 comes back as 100.0, and a repeated key keeps
  // its last value.
  const Case cases[] = {
      {" {\"b\": [1, -2, 3.5, 1e2], \"a\": {\"y\": null, \"x\": true}} \n", R"({"a":{"x":true,"y":null},"b":[1,-2,3.5,100.0]})"},
      {R"("\u00e9\ud83d\ude00\n\"\\\/")", "\"\xc3\xa9\xf0\x9f\x98\x80\\n\\\"\\\\/\""},
      {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"[]", "[]"},
      {"{\"a\":1,\"a\":2}", R"({"a":2})"},
      {nested(JSON_NESTING_LIMIT), nested(JSON_NESTING_LIMIT)},
  };
  for (const auto& c : cases) {
    auto value = parse_json_document(c.text);
    // The assertion ends the test at the first refused row, because the next line reads the value
    // and needs one to be there.
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().message();
    EXPECT_EQ(value->dump(), c.compact) << c.text;
  }
}

TEST(JsonReader, RefusesBrokenDocuments) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The column is that of the last byte read: in {"a" 1} the 1 is byte 6, and {"a": 1 breaks off
  // after 7 bytes. A bad UTF-8 byte is reported at the closing quote, so the string is read to its
  // end first. In the last row the bracket at column 129 goes one level beyond the limit of 128.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{\"a\": 1} x", "trailing characters at line 1 column 10"},
      {"{\"a\": 1}\n{}", "trailing characters at line 2 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"hello", "expected value at line 1 column 1"},
      {nested(JSON_NESTING_LIMIT + 1), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto value = parse_json_document(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().message(), c.message) << c.text;
  }
}

// Scalars are described by kind and value, with strings quoted and escaped; null, arrays and
// objects by their kind alone.
TEST(JsonReader, DescribesValuesForTypeErrors) {
  EXPECT_EQ(describe_json_value(nlohmann::json("x\"y")), R"(string "x\"y")");
  EXPECT_EQ(describe_json_value(nlohmann::json(5)), "integer `5`");
  EXPECT_EQ(describe_json_value(nlohmann::json(1.5)), "floating point `1.5`");
  EXPECT_EQ(describe_json_value(nlohmann::json(false)), "boolean `false`");
  EXPECT_EQ(describe_json_value(nlohmann::json()), "null");
  EXPECT_EQ(describe_json_value(nlohmann::json::array()), "sequence");
  EXPECT_EQ(describe_json_value(nlohmann::json::object()), "map");
}

}  // namespace
}  // namespace tolvane::info
