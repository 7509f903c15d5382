#include "output/visible_text.h"

#include "base/utf8.h"

namespace tolvane::output {

std::string visible_text(std::string_view text, LineBreaks line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Each byte that is not UTF-8 is a replacement character of its own.
    base::Utf8Char c = base::utf8_char_at(text, i);
    if (!c.code) c.length = 1;
    const bool kept = line_breaks == LineBreaks::Keep && c.code == U'\n';
    // A line end of a server's text is often "\r\n": one line break, not a
    // control character before it.
    if (line_breaks == LineBreaks::Keep && c.code == U'\r' && text.substr(i + 1).starts_with('\n')) {
      ++i;
      continue;
    }
    if (is_replaced_character(c.code) && !kept) {
      out += REPLACEMENT_CHARACTER;
    } else {
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

}  // namespace tolvane::output
