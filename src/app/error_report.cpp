#include "app/error_report.h"

#include <fmt/format.h>

namespace tolvane::app {
namespace {

// Further lines of a multi-line cause line up under the first one's text.
std::string indent_continuation(const std::string& message, const std::string& indent) {
  std::string out;
  for (char c : message) {
    out.push_back(c);
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

std::string format_error_report(const base::Error& error) {
  std::string out = "Error: " + error.message();
  const std::vector<std::string> causes = error.cause_messages();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    " + indent_continuation(causes.front(), "    ");
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i) + indent_continuation(causes[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace tolvane::app
