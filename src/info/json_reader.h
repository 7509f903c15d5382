#pragma once

// A strict reader of JSON text for the files of the core's share folder. It
// reads generic values and lets callers map records field by field, with
// errors that name the problem and its place ("missing field `base` at line
// 3 column 1"). Nesting deeper than 128 levels is refused.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tolvane::info {

inline constexpr int JSON_NESTING_LIMIT = 128;

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips whitespace and returns the next byte, or '\0' at the end.
  char peek();
  bool at_end();
  // Consumes one byte (after `peek`).
  void advance() { ++pos_; }

  // One JSON value of any kind.
  base::Result<nlohmann::json> read_value();
  // A JSON string.
  base::Result<std::string> read_string();
  // A value that is only checked and dropped (unknown keys).
  base::Status skip_value();

  // Members of an object, after its "{" was consumed: `on_key` is called with
  // each name and reads the member's value itself. Ends after the "}".
  template <typename OnKey>
  base::Status read_members(OnKey&& on_key);
  // Elements of an array, after its "[" was consumed: `on_element` is called
  // with each element's index and reads the element itself. Ends after "]".
  template <typename OnElement>
  base::Status read_elements(OnElement&& on_element);

  // "... at line L column C" for the current place.
  base::Error error(std::string_view what) const;
  base::Error error_at(std::size_t offset, std::string_view what) const;
  // "invalid type: <found>, expected <expected>" for the value that starts
  // here; the value is read to report it.
  base::Error invalid_type(std::string_view expected);

  // After the document: only whitespace may follow.
  base::Status expect_end();

  base::Status enter();  // one level deeper; fails past the limit
  void leave() { --depth_; }

  std::size_t offset() const { return pos_; }

 private:
  base::Result<nlohmann::json> read_number();
  base::Status read_literal(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Describes a value for "invalid type" errors: `string "x"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe_json_value(const nlohmann::json& value);

// A whole document: one value and nothing but whitespace after it.
base::Result<nlohmann::json> parse_json_document(std::string_view text);

template <typename OnKey>
base::Status JsonReader::read_members(OnKey&& on_key) {
  if (peek() == '}') {
    advance();
    return {};
  }
  for (;;) {
    const char c = peek();
    if (c == '\0') return base::fail(error("EOF while parsing an object"));
    if (c != '"') return base::fail(error("key must be a string"));
    auto key = read_string();
    if (!key) return base::fail(key.error());
    const char colon = peek();
    if (colon == '\0') return base::fail(error("EOF while parsing an object"));
    if (colon != ':') return base::fail(error("expected `:`"));
    advance();
    if (auto st = on_key(*key); !st) return st;
    const char next = peek();
    if (next == ',') {
      advance();
      if (peek() == '}') return base::fail(error("trailing comma"));
      continue;
    }
    if (next == '}') {
      advance();
      return {};
    }
    if (next == '\0') return base::fail(error("EOF while parsing an object"));
    return base::fail(error("expected `,` or `}`"));
  }
}

template <typename OnElement>
base::Status JsonReader::read_elements(OnElement&& on_element) {
  if (peek() == ']') {
    advance();
    return {};
  }
  for (std::size_t index = 0;; ++index) {
    if (peek() == '\0') return base::fail(error("EOF while parsing a list"));
    if (auto st = on_element(index); !st) return st;
    const char next = peek();
    if (next == ',') {
      advance();
      if (peek() == ']') return base::fail(error("trailing comma"));
      continue;
    }
    if (next == ']') {
      advance();
      return {};
    }
    if (next == '\0') return base::fail(error("EOF while parsing a list"));
    return base::fail(error("expected `,` or `]`"));
  }
}

}  // namespace tolvane::info
