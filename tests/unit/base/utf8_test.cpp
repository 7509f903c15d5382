/*
 * Feeds the UTF-8 helpers short byte strings that are well formed, cut short, overlong, surrogate
 * or beyond U+10FFFF, and compares the answers. The tables share one rule for where a bad sequence
 * ends: the longest run of bytes that could still begin a valid character is one unit, and the
 * byte that breaks it starts the next. Lossy replacement, the one-character decoder and the error
 * text must agree on that length, so a change to the rule touches several tables.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>

namespace tolvane::base {
namespace {

struct LossyCase {
  std::string input;
  std::string expected;
  bool valid;
};

TEST(Utf8, LossyReplacesEachMaximalInvalidSubsequence) {
  // U+FFFD in UTF-8, repeated once per bad unit. E2 82 is a legal start and gives one; in ED A0 80
  // the A0 may not follow ED, so three bytes give three.
  const std::string R = "\xEF\xBF\xBD";
  // A hex escape swallows the hex digits that follow it, so "\xFF" "b" must stay two literals.
  const LossyCase cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"h\xC3\xA9llo", "h\xC3\xA9llo", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"a\xFF" "b", "a" + R + "b", false},
      {"\xC3", R, false},                          // truncated at the end
      {"\xE2\x82" "x", R + "x", false},            // truncated 3-byte sequence is one U+FFFD
      {"\xC0\xAF", R + R, false},                  // overlong
      {"\xED\xA0\x80", R + R + R, false},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, false},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
  }
}

TEST(Utf8, ValidPrefixEndsWhereTheFirstBadSequenceBegins) {
  // The prefix is counted in bytes, not characters: "h\xC3\xA9llo" has five characters and gives
  // 6.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"h\xC3\xA9llo", 6},
      {"\xF0\x9F\x98\x80!", 5},
      {"ab\xFF" "c", 2},
      {"ok\xF0\x9F\x98", 2},              // ends inside a character
      {"a\xC1\xBF", 1},                   // overlong
      {"a\xE0\x9F\xBF", 1},               // overlong of three bytes
      {"\xC3\xA9\xED\xBF\xBF", 2},        // surrogate
      {"a\xF4\x8F\xBF\xBF\xF4\x90", 5},   // the last scalar value, then beyond it
      {"a\xC3" "b", 1},                   // a continuation byte missing
  };
  for (const auto& [input, prefix] : cases) EXPECT_EQ(utf8_valid_prefix(input), prefix) << input;
}

TEST(Utf8, CharAtDecodesOneCharacterOrTheInvalidPrefix) {
  struct Case {
    std::string_view bytes;
    std::optional<char32_t> code;
    std::size_t length;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a", U'a', 1},
           {"\xC3\xA9", U'\u00E9', 2},
           {"\xE2\x82\xAC", U'\u20AC', 3},
           {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
           {"\xC0\x80", std::nullopt, 1},           // overlong
           {"\xED\xA0\x80", std::nullopt, 1},      // surrogate
           {"\xE2\x82", std::nullopt, 2},           // cut short
           {"\xF0\x9F\x98" "a", std::nullopt, 3},  // interrupted
       }) {
    // A failed decode has no code but still a length above zero, so a caller can step past the bad
    // bytes.
    const base::Utf8Char got = base::utf8_char_at(c.bytes, 0);
    EXPECT_EQ(got.code, c.code) << c.bytes;
    EXPECT_EQ(got.length, c.length) << c.bytes;
  }
}

TEST(Utf8, CharCountCountsScalarValues) {
  EXPECT_EQ(utf8_char_count("abc"), 3u);
  EXPECT_EQ(utf8_char_count("h\xC3\xA9"), 2u);
  // The check mark takes three bytes but counts once: with the space, o and k that makes 4.
  EXPECT_EQ(utf8_char_count("\xE2\x9C\x93 ok"), 4u);
}

TEST(Utf8, ErrorNamesTheFirstBadSequence) {
  // "Incomplete" is for input that ends where more bytes could finish a character. C0 can never
  // begin one, so it is invalid even as the last byte.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"h\xC3\xA9llo", std::nullopt},
      {"a\xFF" "b", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"ab\xE2\x82" "x", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
      {"ok\xC3", "incomplete utf-8 byte sequence from index 2"},
      {"ok\xC0", "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(utf8_error(input), expected) << input;
}

}  // namespace
}  // namespace tolvane::base
