#pragma once

// Shared between the parser and the help writer.

#include <string>
#include <string_view>
#include <vector>

#include "argparse/command.h"

namespace tolvane::argparse {

// The arguments a usage line names: required ones and `incls`, options
// first, then every visible positional argument in order.
std::vector<std::string> usage_args(const Command& cmd, const std::vector<std::string>& incls);
// The usage naming only what was used (and what is required); the full
// usage when nothing was.
std::string smart_usage(const Command& cmd, const std::vector<std::string>& used);
// Candidates close to `word`, least similar first.
std::vector<std::string> did_you_mean(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace tolvane::argparse
