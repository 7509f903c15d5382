/*
 * Decodes a registry's config.json into either artifactory settings, which come in two layouts, or
 * a plain configuration with a "dl" address. Text and ready-made JSON values both end up in one
 * decoder, which tries the layouts in a fixed order and takes the first that fits. Reading from a
 * folder adds separate errors for a missing file, a failed read and bad content. The last step,
 * download_settings, brings both artifactory layouts to one form so that callers need not tell
 * them apart.
 */
#include "registry/config_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "registry/error.h"
#include "registry/file_io.h"
#include "registry/json_content.h"

namespace tolvane::registry {

using jsonread::Content;
using jsonread::ContentSource;
using jsonread::fail;
using jsonread::Source;
using jsonread::Status;

namespace {

// A segment is either literal text or an object standing for the platform: in ["bin", {"type":
// "platform"}] the first is kept as it is and the second becomes a PlatformSegment. Other members
// of the object are ignored; any other value is an error.
jsonread::Result<PathSegment> read_path_segment(Source& source) {
  auto content = source.content();
  if (!content) return fail(content.error());
  if (content->kind == Content::Kind::String) return PathSegment(content->string);
  if (content->kind == Content::Kind::Map) {
    for (const auto& [key, value] : content->map) {
      if (key == "type" && value.kind == Content::Kind::String && value.string == "platform") {
        return PathSegment(PlatformSegment{});
      }
    }
  }
  return fail(jsonread::no_untagged_variant("PathSegment"));
}

jsonread::Result<ArtifactoryExecutables> read_executables(Source& source) {
  ArtifactoryExecutables executables;
  auto status = jsonread::read_struct(
      source, "struct ArtifactoryExecutables",
      {{"path_segments", jsonread::into(executables.path_segments, [](Source& s) {
          return jsonread::read_vector<PathSegment>(s, read_path_segment);
        })}});
  if (!status) return fail(status.error());
  return executables;
}

// Shared by read_v1 and read_legacy, so that "executables" is read the same way in both layouts.
jsonread::Field executables_field(std::optional<ArtifactoryExecutables>& out) {
  return {"executables",
          jsonread::into(out, [](Source& s) { return jsonread::read_optional<ArtifactoryExecutables>(s, read_executables); }),
          false};
}

jsonread::Result<ArtifactoryConfigV1> read_v1(Source& source) {
  ArtifactoryConfigV1 v1;
  auto status = jsonread::read_struct(source, "struct ArtifactoryConfigV1",
                                      {{"download_url", jsonread::into(v1.download_url, jsonread::read_string)},
                                       executables_field(v1.executables)});
  if (!status) return fail(status.error());
  return v1;
}

// The newer layout nests its settings by version number, as in {"versions": {"1": {"download_url":
// "..."}}}. The inner reader writes straight into `config.v1`.
jsonread::Result<MultiVersionConfig> read_multi_version(Source& source) {
  MultiVersionConfig config;
  auto status = jsonread::read_struct(
      source, "struct MultiVersion",
      {{"versions", [&config](Source& s) -> Status {
          return jsonread::read_struct(s, "struct ArtifactoryConfigVersions", {{"1", jsonread::into(config.v1, read_v1)}});
        }}});
  if (!status) return fail(status.error());
  return config;
}

// The older layout keeps "download_url" and "executables" beside "version" instead of below it.
jsonread::Result<LegacyConfig> read_legacy(Source& source) {
  LegacyConfig config;
  auto status = jsonread::read_struct(
      source, "struct Legacy",
      {{"version",
        [](Source& s) -> Status {
          // The version is checked but not stored. A value such as "2" fails this reader, which
          // keeps settings of another version from being taken for these.
          auto text = s.string("a string", [](const std::string& value) -> Status {
            if (value != "1") return fail(jsonread::invalid_value(jsonread::unexpected_string(value), "\"1\""));
            return {};
          });
          if (!text) return fail(text.error());
          return {};
        }},
       {"download_url", jsonread::into(config.settings.download_url, jsonread::read_string)},
       executables_field(config.settings.executables)});
  if (!status) return fail(status.error());
  return config;
}

// The order of attempts decides the result: versioned artifactory, legacy artifactory, then the
// "dl" form. Errors of the single attempts are dropped, so a document that fits none gets one
// general error that does not say which member was wrong.
jsonread::Result<RegistryConfigFile> decode(const Content& document) {
  // Tagged by "type": "artifactory", the other members one of two layouts.
  if (document.kind == Content::Kind::Map) {
    // Points into `document`, which outlives it. Should "type" occur more than once in the map,
    // the last one counts.
    const Content* type = nullptr;
    Content rest;
    rest.kind = Content::Kind::Map;
    for (const auto& member : document.map) {
      if (member.first == "type") {
        type = &member.second;
      } else {
        // The tag is kept out of `rest`, so the layout readers see only their own members.
        rest.map.push_back(member);
      }
    }
    if (type != nullptr && type->kind == Content::Kind::String && type->string == "artifactory") {
      ContentSource multi_source(rest);
      if (auto multi = read_multi_version(multi_source)) return RegistryConfigFile(ArtifactoryConfigMigration(*multi));
      // Each attempt gets a new source over the same members, so the failed first reading cannot
      // affect the second.
      ContentSource legacy_source(rest);
      if (auto legacy = read_legacy(legacy_source)) return RegistryConfigFile(ArtifactoryConfigMigration(*legacy));
    }
  }
  // This attempt reads the whole document, "type" included. It is also reached by a document
  // tagged "artifactory" that fitted neither layout.
  ContentSource cargo_source(document);
  CargoRegistryConfig cargo;
  if (jsonread::read_struct(cargo_source, "struct CargoRegistryConfig",
                            {{"dl", jsonread::into(cargo.dl, jsonread::read_string)}})) {
    return RegistryConfigFile(cargo);
  }
  return fail(jsonread::no_untagged_variant("RegistryConfigFile"));
}

}  // namespace

// The text is read into a Content tree before decoding, because the same members may have to be
// read several times over.
base::Result<RegistryConfigFile> parse_registry_config_file(std::string_view text) {
  auto config = jsonread::read_document<RegistryConfigFile>(text, [](Source& source) -> jsonread::Result<RegistryConfigFile> {
    auto content = source.content();
    if (!content) return fail(content.error());
    return decode(*content);
  });
  if (!config) return base::fail(config.error().to_error());
  return std::move(*config);
}

base::Result<RegistryConfigFile> registry_config_file_from_json(const nlohmann::json& value) {
  auto config = decode(json_to_content(value));
  if (!config) return base::fail(config.error().to_error());
  return std::move(*config);
}

// The stat call comes first so that a missing file gets its own error, apart from permission or
// other I/O failures.
base::Result<RegistryConfigFile> read_registry_config_file(const std::filesystem::path& dir) {
  const auto path = dir / "config.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a part of the path, perhaps `dir` itself, is a file; there can be no
    // config.json below it, so it counts as missing.
    if (errno == ENOENT || errno == ENOTDIR) return base::fail(config_file_does_not_exist(base::display_path(path)));
    return base::fail(config_file_io_error(base::Error::io(errno)));
  }
  auto text = read_whole_file(path);
  // A file that disappears after the stat call ends up here, as an I/O error and not as a missing
  // file.
  if (!text) return base::fail(config_file_io_error(text.error()));
  auto config = parse_registry_config_file(*text);
  if (!config) return base::fail(config_file_json_error(config.error()));
  return config;
}

// Gives nothing for the "dl" form, which has no ArtifactoryConfigV1 to return. The legacy layout
// already holds its settings in that type, so no conversion is needed.
std::optional<ArtifactoryConfigV1> download_settings(const RegistryConfigFile& config) {
  const auto* artifactory = std::get_if<ArtifactoryConfigMigration>(&config);
  if (artifactory == nullptr) return std::nullopt;
  if (const auto* multi = std::get_if<MultiVersionConfig>(artifactory)) return multi->v1;
  return std::get<LegacyConfig>(*artifactory).settings;
}

}  // namespace tolvane::registry
