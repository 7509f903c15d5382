#pragma once

// `--license` and `--x-sbom`: the licences of the core and its components,
// read from share/tolvane-core/licenses.json in the home directory, and the
// software bill of materials, share/tolvane-core/sbom.gzip.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "info/classification.h"
#include "output/output.h"

namespace tolvane::info {

struct License {
  std::string name;
  std::string text;
  std::optional<std::string> identifier;
  std::optional<std::vector<std::string>> versions;
};

// The content of licenses.json.
struct Licenses {
  License base;
  std::vector<License> ostrel;
  std::vector<License> third_party;  // key "third-party"
};

// The build is released internally only: no licence file exists for it.
struct NotGenerated {};

using LicenseState = std::variant<NotGenerated, Licenses>;

inline constexpr std::string_view NOT_GENERATED_MESSAGE =
    "License files are not generated for projects which are only released internally";

// NotGenerated for the internally released classifications, without reading
// anything; otherwise the licences read from the core's share folder.
base::Result<LicenseState> read_licenses(PackageClassification classification);

// Reads and parses one licences file. Errors: "Failed to read license from
// <path>" over the read error (missing, unreadable, not UTF-8); the JSON
// reader's own error for content that is not a `Licenses` record.
base::Result<Licenses> read_licenses_file(const std::filesystem::path& path);

// Parses the text of a licences file.
base::Result<Licenses> parse_licenses(std::string_view text);

// "<name>" or "<name> (<v1>, <v2>)", a line of "=" as long as that title in
// bytes, an empty line, then the licence text.
std::string fmt_license_entry(const License& license);

// {"identifier", "name", "text", "versions"}, absent members as null.
nlohmann::json license_to_json_value(const License& license);

// The text form of all licences (without the final line break).
std::string license_info_text(const Licenses& licenses);

// The JSON form: the not-generated sentence as a string, or
// {"base", "ostrel", "third-party"}.
nlohmann::json license_info_json(const LicenseState& state);

// The text and a line break in text mode; one "info" message in the JSON
// modes.
void print_license_info(const output::Output& output, const LicenseState& state);

// The most decompressed JSON text an SBOM may hold; a real one is far smaller.
inline constexpr std::size_t SBOM_MAX_JSON_SIZE = std::size_t{16} << 20;

// The bill of materials as compact JSON text, read from a gzip file. Errors:
// "Failed to open SBOM gzip file" over the I/O error; "Failed to read
// compressed SBOM JSON" over the decoder's or parser's error.
base::Result<std::string> read_sbom_file(const std::filesystem::path& path);

// `--x-sbom`: reads share/tolvane-core/sbom.gzip and hands the compact JSON
// text to `write_text`. Nothing is printed when it fails.
base::Status print_sbom(const output::Output& output);

}  // namespace tolvane::info
