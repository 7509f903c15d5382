#pragma once

// The changelog and the quick guide built into the executable, and the
// printing of both. They go to standard output as plain text in every output
// mode; a failed write ends the run as an internal error.

#include <memory>
#include <string>
#include <string_view>

#include "output/output.h"

namespace tolvane::info {

// The Markdown texts, byte for byte as in src/info/text.
extern const std::string_view CHANGELOG;
extern const std::string_view QUICK_GUIDE;

// What `print_changelog` writes for a changelog text: the whole text and one
// "\n" when `full`; else "## ", the newest release section and one "\n"
// (sections begin at "\n## "), or nothing when the text has no section.
std::string changelog_text(std::string_view changelog, bool full);

// `--changelog` (newest section) and `--changelog-full` (whole text). The
// output is taken over only to be released: the text never goes through it.
void print_changelog(bool full, std::shared_ptr<output::Output> output);

// `help` and `--help-extended`: the quick guide exactly as stored.
void print_quick_guide();

}  // namespace tolvane::info
