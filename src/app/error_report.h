#pragma once

#include <string>

#include "base/error.h"

namespace tolvane::app {

// The text printed for an error that reaches the entry point: "Error: " and
// the message, then, when there are causes, an empty line, "Caused by:" and
// one line per cause (indented by four blanks when there is one; numbered
// from 0 in a field of five when there are more). Ends with a line break.
// Each message is shown as `output::visible_text`, its line breaks kept, and
// the user information of every address in it hidden.
std::string format_error_report(const base::Error& error);

}  // namespace tolvane::app
