#pragma once

// Terminal facts that decide whether the run draws colours and bars.

#include <cstddef>
#include <optional>

namespace tolvane::output::terminal {

// NO_COLOR set to valid UTF-8 (the empty value included).
bool no_color_present();
// TERM set, valid UTF-8 and not "dumb".
bool term_usable();
// Standard error is a terminal and the two rules above allow drawing.
bool stderr_display_visible();
// The width in columns of the terminal on `fd`, if it is one.
std::optional<std::size_t> terminal_width(int fd);
// The height in rows of the terminal on `fd`, if it is one.
std::optional<std::size_t> terminal_height(int fd);

}  // namespace tolvane::output::terminal
