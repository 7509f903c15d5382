/*
 * Scans UTF-8 through one classifier, sequence_length, whose signed result moves the loops along:
 * positive for a valid sequence, negative for the size of a bad one. It is never zero, so a loop
 * that steps by its magnitude always advances, and sharing it keeps the functions agreed on where
 * sequences end.
 */
#include "base/utf8.h"

namespace tolvane::base {
namespace {

// Length of the valid sequence starting at i, or the length of the maximal
// invalid prefix (at least 1) negated.
int sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int need;
  // These bounds apply to the second byte alone. Narrowing them rejects overlongs after E0 and F0,
  // surrogates after ED and code points above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, as it may start a sequence itself: E2 82 41 gives -2, and
    // 41 is read next.
    if (b < l || b > h) return -k;
  }
  return need + 1;
}

}  // namespace

std::size_t utf8_valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = sequence_length(bytes, i);
    if (n < 0) break;
    i += static_cast<std::size_t>(n);
  }
  return i;
}

bool is_valid_utf8(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    // A valid beginning that the bytes end inside is incomplete, not invalid.
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // The lead test keeps out a stray final byte such as FF, which also gives -1.
    if (lead >= 0xC2 && lead <= 0xF4 && i + static_cast<std::size_t>(-n) >= bytes.size()) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
    return "invalid utf-8 sequence of " + std::to_string(-n) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

Utf8Char utf8_char_at(std::string_view bytes, std::size_t at) {
  // `at` must be below the size, since the byte there is read unchecked.
  const int n = sequence_length(bytes, at);
  if (n < 0) return {std::nullopt, static_cast<std::size_t>(-n)};
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (n == 1) return {lead, 1};
  // The lead byte keeps 7 - n bits of the code point, each following byte 6.
  char32_t code = lead & (0x7Fu >> n);
  // For E2 82 AC the lead leaves 2, then code becomes 0x82 and 0x20AC.
  for (int k = 1; k < n; ++k) code = (code << 6) | (static_cast<unsigned char>(bytes[at + k]) & 0x3Fu);
  return {code, static_cast<std::size_t>(n)};
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const int n = sequence_length(text, i);
    i += static_cast<std::size_t>(n > 0 ? n : -n);
    ++count;
  }
  return count;
}

}  // namespace tolvane::base
