/*
 * Copies the build constants into a VersionInfo and renders that value either as fixed-layout text
 * or as a JSON record. print_version asks the Output for a JSON writer and runs just one of the
 * two renderers. Both renderers read nothing but the VersionInfo they are given, so a hand-filled
 * one prints the same way as the real build's.
 */
#include "info/version_info.h"

#include <fmt/format.h>

#include "base/stdout.h"
#include "info/build_info.h"
#include "output/json_protocol.h"

namespace tolvane::info {

VersionInfo VersionInfo::from_build() {
  const BuildValues& b = BUILD_VALUES;
  return VersionInfo{
      .name = std::string(b.name),
      .version = std::string(b.version),
      .commit_hash = std::string(b.commit_hash),
      .commit_date = std::string(b.commit_date),
      .host = std::string(b.host),
      .build_timestamp = std::string(b.build_timestamp),
      .classification = std::string(fmt_package_classification(BUILD_CLASSIFICATION)),
      .dependencies = std::nullopt,
  };
}

std::string fmt_version_info(const VersionInfo& info) {
  // A build always has at least seven digits; a shorter value is shown whole
  // rather than read past.
  const std::string short_hash = info.commit_hash.substr(0, 7);
  return fmt::format(
      "{} {} ({} {})\n"
      "commit-hash: {}\n"
      "commit-date: {}\n"
      "host: {}\n"
      "build-timestamp: {}\n"
      "classification: {}\n",
      info.name, info.version, short_hash, info.commit_date, info.commit_hash, info.commit_date, info.host,
      info.build_timestamp, info.classification.value_or("N/A"));
}

nlohmann::json version_info_to_json(const VersionInfo& info) {
  nlohmann::json record = nlohmann::json::object();
  record["name"] = info.name;
  record["version"] = info.version;
  record["commit_hash"] = info.commit_hash;
  record["commit_date"] = info.commit_date;
  record["host"] = info.host;
  record["build_timestamp"] = info.build_timestamp;
  // Both arms are spelled as json so that the conditional has one type; a default-constructed json
  // is null.
  record["classification"] = info.classification ? nlohmann::json(*info.classification) : nlohmann::json();
  if (info.dependencies) {
    // The array is created before the loop so that a present but empty list is written as [] and
    // stays distinct from the null of an absent one.
    record["dependencies"] = nlohmann::json::array();
    for (const auto& dependency : *info.dependencies) record["dependencies"].push_back(dependency);
  } else {
    record["dependencies"] = nullptr;
  }
  return record;
}

void print_version(const output::Output& output, const VersionInfo& info) {
  if (const auto* writer = output.json_writer()) {
    output::write_output_message(*writer, output::OutputMessage{output::Info{version_info_to_json(info)}});
    // Returning here keeps the plain text out of the JSON output.
    return;
  }
  base::print_line_or_die(fmt_version_info(info));
}

}  // namespace tolvane::info
