/*
 * Replaces substrings in place, resuming past each inserted text, so turning "a" into "aa" comes
 * to an end.
 */
#include "base/text.h"

namespace tolvane::base {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace tolvane::base
