#pragma once

#include <string>
#include <string_view>

namespace tolvane::base {

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 (bytes of invalid sequences
// count one each).
std::size_t utf8_char_count(std::string_view text);

}  // namespace tolvane::base
