#pragma once

// Plain edits of text, byte for byte.

#include <string>
#include <string_view>

namespace tolvane::base {

// `text` with every occurrence of `from`, left to right and never
// overlapping, replaced by `to` (what `to` brings in is not searched
// again). An empty `from` replaces nothing.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace tolvane::base
