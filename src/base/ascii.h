#pragma once

// ASCII character classes as the parsers of formats (URLs, versions, JSON,
// YAML) take them: no locale, and bytes beyond ASCII in none of them.

namespace tolvane::base {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit (either case); -1 for any other
// character.
constexpr int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }

}  // namespace tolvane::base
