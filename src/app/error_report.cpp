#include "app/error_report.h"

#include <fmt/format.h>

#include "base/redact.h"
#include "output/visible_text.h"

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
  // Messages quote names, fields and server answers as they came, and
  // addresses, perhaps as the user typed them: the report is text for a
  // terminal, and no password reaches it.
  auto shown = [](const std::string& message) {
    return output::visible_text(base::hide_url_credentials(message), output::LineBreaks::Keep);
  };
  std::string out = "Error: " + shown(error.message());
  std::vector<std::string> causes = error.cause_messages();
  for (std::string& cause : causes) cause = shown(cause);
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
