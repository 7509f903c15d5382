/*
 * Reads the environment and asks the system about file descriptors to decide on colours, bars and
 * sizes. The bar check looks at standard error, the colour check at standard output.
 */
#include "output/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "base/env.h"
#include "output/output.h"

namespace tolvane::output {
namespace terminal {

bool no_color_present() { return base::env_utf8("NO_COLOR").has_value(); }

bool term_usable() {
  auto term = base::env_utf8("TERM");
  return term && *term != "dumb";
}

bool stderr_display_visible() { return ::isatty(STDERR_FILENO) == 1 && !no_color_present() && term_usable(); }

std::optional<std::size_t> terminal_width(int fd) {
  struct winsize ws {};
  // A terminal may report zero columns when its size is unknown; that counts as no width.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return std::nullopt;
}

std::optional<std::size_t> terminal_height(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return std::nullopt;
}

}  // namespace terminal

bool colors_enabled_for_stdout() {
  // Decided once, at the first call; later changes of the environment have no effect.
  static const bool enabled = [] {
    // Comes first, so forcing wins even over NO_COLOR or a pipe.
    if (auto force = base::env_raw("CLICOLOR_FORCE"); force && *force != "0") return true;
    if (::isatty(STDOUT_FILENO) != 1) return false;
    if (terminal::no_color_present() || !terminal::term_usable()) return false;
    auto clicolor = base::env_raw("CLICOLOR");
    return !(clicolor && *clicolor == "0");
  }();
  return enabled;
}

}  // namespace tolvane::output
