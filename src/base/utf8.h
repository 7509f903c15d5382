#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::base {

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

// The length of the longest prefix of the bytes that is well-formed UTF-8:
// where the first invalid or incomplete sequence begins.
std::size_t utf8_valid_prefix(std::string_view bytes);

// Why the bytes are not UTF-8, as decoders word it: "invalid utf-8 sequence
// of {length} bytes from index {offset}", or "incomplete utf-8 byte sequence
// from index {offset}" when they end inside a character. None when valid.
std::optional<std::string> utf8_error(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// One character of the bytes at `at`: its code point and length in bytes;
// for an invalid or incomplete sequence no code point and the length of its
// maximal invalid prefix (at least 1), the bytes utf8_lossy replaces.
struct Utf8Char {
  std::optional<char32_t> code;
  std::size_t length;
};
Utf8Char utf8_char_at(std::string_view bytes, std::size_t at);

// Number of Unicode scalar values in valid UTF-8 (bytes of invalid sequences
// count one each).
std::size_t utf8_char_count(std::string_view text);

}  // namespace tolvane::base
