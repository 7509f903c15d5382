/*
 * Turns index files into records and picks versions from them. Version files take the path from
 * disk through a UTF-8 check to `parse_index_entries`, and the resulting list can be given to
 * `select_matching_version`. The platform summary arrives as a generic JSON value instead and is
 * converted to the content form, so that both routes use the same field readers, such as
 * `read_version`. Reader errors become `base::Error` values only at the public functions.
 */
#include "registry/index_file.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/utf8.h"
#include "registry/file_io.h"
#include "registry/json_content.h"

namespace tolvane::registry {

using jsonread::fail;
using jsonread::Source;
using jsonread::Status;

namespace {

// The version is parsed inside the string callback, so text that is not a valid version fails the
// read like any other JSON error, carrying the version parser's message.
jsonread::Result<semver::Version> read_version(Source& source) {
  semver::Version version;
  auto text = source.string("a string", [&version](const std::string& value) -> Status {
    auto parsed = semver::Version::parse(value);
    if (!parsed) return fail(jsonread::custom(parsed.error().message()));
    version = std::move(*parsed);
    return {};
  });
  if (!text) return fail(text.error());
  return version;
}

// Each key is tied to the field it fills and the reader for its value. The entry is handed out
// only when the whole object was read, so callers see no half-filled one.
jsonread::Result<IndexEntry> read_index_entry(Source& source) {
  IndexEntry entry;
  auto status = jsonread::read_struct(
      source, "struct IndexEntry",
      {{"name", jsonread::into(entry.name_and_platform, jsonread::read_string)},
       {"vers", jsonread::into(entry.version, read_version)},
       {"cksum", jsonread::into(entry.checksum, jsonread::read_string)},
       {"yanked", jsonread::into(entry.yanked, jsonread::read_bool)}});
  if (!status) return fail(status.error());
  return entry;
}

std::string req_text(const semver::VersionReq& requirement) { return requirement.to_string(); }

}  // namespace

// The objects simply follow one another, without an enclosing array. One reader runs over the
// whole text, which is why error positions count from the start of the file and not of the entry.
// Text with no object left to read gives an empty list, not an error.
base::Result<std::vector<IndexEntry>> parse_index_entries(std::string_view text) {
  jsonread::Reader reader(text);
  std::vector<IndexEntry> entries;
  while (!reader.at_end()) {
    auto entry = read_index_entry(reader);
    if (!entry) return base::fail(entry.error().to_error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

base::Result<std::vector<IndexEntry>> read_package_index_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  // Stores the encoding failure in `text` itself, so that it takes the same exit as a failed read
  // and also gets the path in its message.
  if (text && !base::is_valid_utf8(*text)) text = base::fail(base::Error::io(EILSEQ, "stream did not contain valid UTF-8"));
  if (!text) {
    return base::fail(base::Error::context(fmt::format("Failed to read package index file {}", base::display_path(path)),
                                           text.error()));
  }
  return parse_index_entries(*text);
}

// Like the three functions after it, gives the version twice: within the sentence and alone as the
// payload.
base::Error version_already_exists(const semver::Version& version) {
  return base::Error::make("VersionAlreadyExists",
                           fmt::format("The version '{}' already exists in the package index file", version.to_string()),
                           version.to_string());
}

base::Error version_already_yanked(const semver::Version& version) {
  return base::Error::make("VersionAlreadyYanked", fmt::format("The version '{}' has already been yanked", version.to_string()),
                           version.to_string());
}

base::Error version_not_yanked(const semver::Version& version) {
  return base::Error::make("VersionNotYanked",
                           fmt::format("The version '{}' has not been yanked and so cannot be unyanked", version.to_string()),
                           version.to_string());
}

base::Error version_does_not_exist(const semver::Version& version) {
  return base::Error::make("VersionDoesNotExist",
                           fmt::format("Unable to find version '{}' in the package index file", version.to_string()),
                           version.to_string());
}

base::Error no_matching_version(const semver::VersionReq& requirement) {
  return base::Error::make(
      "NoMatchingVersion",
      fmt::format("Unable to find version matching '{}' in the package index file", req_text(requirement)),
      req_text(requirement));
}

base::Result<IndexEntry> select_matching_version(const std::vector<IndexEntry>& entries,
                                                 const semver::VersionReq& requirement) {
  // Points into `entries` to avoid copying each candidate; only the winner is copied, on return.
  const IndexEntry* best = nullptr;
  for (const IndexEntry& entry : entries) {
    if (entry.yanked || !requirement.matches(entry.version)) continue;
    // ">=": of equal versions the later line wins.
    if (best == nullptr || entry.version >= best->version) best = &entry;
  }
  if (best == nullptr) return base::fail(no_matching_version(requirement));
  return *best;
}

base::Result<PlatformIndex> platform_index_from_json(const nlohmann::json& value) {
  // Kept as a named local because the source reads from it until the end of the function.
  const jsonread::Content content = json_to_content(value);
  jsonread::ContentSource source(content);
  PlatformIndex index;
  auto status = jsonread::read_struct(
      source, "struct PlatformIndex",
      {{"packages", [&index](Source& s) -> Status {
          // Flattens the per-package object: {"packages": {"a": {"latest_version": "1.2.0"}}}
          // becomes the single pair "a" and 1.2.0. The map is stored only after every package in
          // it was read.
          auto packages = jsonread::read_map<semver::Version>(s, [](Source& entry) -> jsonread::Result<semver::Version> {
            semver::Version latest;
            auto st = jsonread::read_struct(entry, "struct PlatformIndexPackageEntry",
                                            {{"latest_version", jsonread::into(latest, read_version)}});
            if (!st) return fail(st.error());
            return latest;
          });
          if (!packages) return fail(packages.error());
          index.packages = std::move(*packages);
          return {};
        }}});
  if (!status) return base::fail(status.error().to_error());
  return index;
}

// The whole name is compared with "." and "..", so "a..b" passes, while "a/b" is refused because
// it would name something in another folder. A NUL would end the path early in system calls and so
// name a different file.
base::Status check_index_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    // The name may hold any bytes, so it is made valid UTF-8 before it is formatted.
    return base::fail(fmt::format("Invalid name {:?} in the package index", base::utf8_lossy(name)));
  }
  return {};
}

}  // namespace tolvane::registry
