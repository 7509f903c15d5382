#pragma once

// Text from outside the program (package names, versions and descriptions,
// paths from a tarball, answers of a server) must never drive the terminal
// it is shown on. In text mode every character a terminal acts on -- the C0
// controls, DEL and the C1 controls, and so every escape sequence they
// start -- and every byte that is not UTF-8 is shown as U+FFFD instead. The
// JSON modes need none of this: JSON escapes such characters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::output {

inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Whether the character (base::utf8_char_at) is shown as
// `REPLACEMENT_CHARACTER`; none stands for bytes that are not UTF-8.
constexpr bool is_replaced_character(std::optional<char32_t> code) {
  return !code || *code < 0x20 || (*code >= 0x7F && *code < 0xA0);
}

enum class LineBreaks : std::uint8_t {
  Replace,  // one-line text: a table cell, a name
  Keep,     // a text of several lines: "\n" stays a line break
};

// The text as it may be shown: see above. With `LineBreaks::Keep` only "\n"
// passes as it is, and "\r\n" becomes "\n".
std::string visible_text(std::string_view text, LineBreaks line_breaks = LineBreaks::Replace);

}  // namespace tolvane::output
