#pragma once

// The build information of the running core and its two forms: the version
// text of `--version` and the version record of the JSON modes.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/output.h"

namespace tolvane::info {

struct VersionInfo {
  std::string name;
  std::string version;
  std::string commit_hash;  // 40 lowercase hex digits
  std::string commit_date;  // YYYY-MM-DD
  std::string host;         // target triple the core was built for
  std::string build_timestamp;  // RFC 3339, nanoseconds, "Z"
  std::optional<std::string> classification;
  std::optional<std::vector<nlohmann::json>> dependencies;

  // The record of this build, made from the values fixed when it was built.
  static VersionInfo from_build();
};

// Six lines, each ended by "\n":
// "<name> <version> (<short hash> <date>)", "commit-hash: ...",
// "commit-date: ...", "host: ...", "build-timestamp: ...",
// "classification: ..." ("N/A" when absent).
std::string fmt_version_info(const VersionInfo& info);

// The version record: a generic JSON object, so its members are written in
// name order; absent classification and dependencies are null.
nlohmann::json version_info_to_json(const VersionInfo& info);

// The `--version` answer: the text and an empty line in text mode, one "info"
// message with the record in the JSON modes. A failed write ends the run as
// an internal error.
void print_version(const output::Output& output, const VersionInfo& info);

}  // namespace tolvane::info
