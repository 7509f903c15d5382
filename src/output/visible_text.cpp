#include "output/visible_text.h"

#include <utf8proc.h>

namespace tolvane::output {

NextCharacter next_character(std::string_view text) {
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                              static_cast<utf8proc_ssize_t>(text.size()), &cp);
  if (n <= 0) return {1, -1};
  return {static_cast<std::size_t>(n), cp};
}

std::string visible_text(std::string_view text, LineBreaks line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const NextCharacter c = next_character(text.substr(i));
    const bool kept = line_breaks == LineBreaks::Keep && c.code_point == '\n';
    // A line end of a server's text is often "\r\n": one line break, not a
    // control character before it.
    if (line_breaks == LineBreaks::Keep && c.code_point == '\r' && text.substr(i + 1).starts_with('\n')) {
      ++i;
      continue;
    }
    if (is_replaced_character(c.code_point) && !kept) {
      out += REPLACEMENT_CHARACTER;
    } else {
      out.append(text.substr(i, c.size));
    }
    i += c.size;
  }
  return out;
}

}  // namespace tolvane::output
