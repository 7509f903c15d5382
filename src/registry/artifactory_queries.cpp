// What the index is asked about a platform: a package's version file, the
// newest versions (index.json) and the folder listing.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "logging/event.h"
#include "registry/artifactory.h"
#include "registry/json_content.h"

namespace tolvane::registry {

// Turns the JSON value into a Content tree first, because the struct readers work on a Source and
// not on nlohmann values. Both the entry reader and the outer reader pass their failure up, so the
// caller gets either a complete listing or an error.
base::Result<ArtifactoryFolderInfo> folder_info_from_json(const nlohmann::json& value) {
  using jsonread::Source;
  const jsonread::Content content = json_to_content(value);
  jsonread::ContentSource source(content);
  ArtifactoryFolderInfo info;
  auto read_entry = [](Source& s) -> jsonread::Result<ArtifactoryFolderEntry> {
    ArtifactoryFolderEntry entry;
    auto status = jsonread::read_struct(s, "struct ArtifactoryFolderEntry",
                                        {{"uri", jsonread::into(entry.uri, jsonread::read_string)},
                                         {"folder", jsonread::into(entry.folder, jsonread::read_bool)}});
    if (!status) return jsonread::fail(status.error());
    return entry;
  };
  auto status = jsonread::read_struct(source, "struct ArtifactoryFolderInfo",
                                      {{"children", jsonread::into(info.children, [&](Source& s) {
                                          return jsonread::read_vector<ArtifactoryFolderEntry>(s, read_entry);
                                        })}});
  if (!status) return base::fail(status.error().to_error());
  return info;
}

namespace {

// The JSON answer of a GET of `url`, of a status of 200..299.
RegistryResult<nlohmann::json> get_json(const ArtifactoryPackageIndex& index, const config::Url& url) {
  auto response = http_get(index, url.href());
  if (!response) return fail(response.error());
  // A body that is not JSON at all becomes an http_error here. JSON of the wrong shape is found
  // later by the callers, which report it as a json_error.
  auto json = (*response)->into_json();
  if (!json) return fail(RegistryError::http_error(json.error()));
  return std::move(*json);
}

// The version file's address of a package.
RegistryResult<config::Url> version_file_url(const ArtifactoryPackageIndex& index, const std::string& name,
                                             const platform::Platform& platform) {
  // The platform's folder comes first and the package name is the file inside it.
  // ArtifactoryApi::None adds no "api" segments, so this is the address of the plain file.
  return artifactory_url(index, ArtifactoryApi::None, {platform::fmt_platform(platform), name});
}

// The version a version file's response offers for the requirement.
RegistryResult<ResolvedPackage> version_from_response(const ArtifactoryPackageIndex& index, const http::Uri& uri,
                                                      std::unique_ptr<http::HttpResponse> response,
                                                      const std::string& name, const platform::Platform& platform,
                                                      const semver::VersionReq& requirement) {
  // The status is read before the response is moved away. A 404 has to be picked out ahead of
  // check_status, so that an absent version file is reported as a missing package and not as a
  // failed request.
  const std::uint16_t status = response->status();
  if (status == 404) return fail(RegistryError::package_not_found_in_registry());
  // An answer without the file's content (none, or a part never asked
  // for) would read as a file listing fewer versions than the index has.
  if (status == 204 || status == 205 || status == 206) return fail(unexpected_answer(index, uri, std::move(response)));
  // check_status takes the response over and hands it back on success, so from here on the body
  // must be read through `ok`.
  auto ok = check_status(index, uri, std::move(response));
  if (!ok) return fail(ok.error());
  auto text = (*ok)->into_string();
  if (!text) return fail(RegistryError::http_error(text.error()));
  auto entries = parse_index_entries(*text);
  if (!entries) return fail(RegistryError::generic_cargo_error(entries.error()));
  // A file that cannot be parsed and a file with no version fitting the requirement end in
  // different error kinds: the first is a generic_cargo_error, the second a package_index_file
  // error.
  auto chosen = select_matching_version(*entries, requirement);
  if (!chosen) return fail(RegistryError::package_index_file(chosen.error()));
  return ResolvedPackage{std::move(*chosen), name, platform};
}

}  // namespace

// Keeps the request's address beside the response, since version_from_response needs it to
// describe a bad answer. The status is judged there too, which lets this method and the batch form
// treat a 404 alike.
RegistryResult<ResolvedPackage> ArtifactoryPackageIndex::find_package_version(
    const std::string& name, const platform::Platform& platform, const semver::VersionReq& requirement) const {
  auto url = version_file_url(*this, name, platform);
  if (!url) return fail(url.error());
  auto sent = send_get(*this, url->href());
  if (!sent) return fail(sent.error());
  return version_from_response(*this, sent->first, std::move(sent->second), name, platform, requirement);
}

// Works in three steps: prepare a request per query, send them together, then put each answer back
// at its query's position. A query that fails at any step fills its own slot with the error, so
// the result has one entry per query, in the order given.
std::vector<RegistryResult<ResolvedPackage>> ArtifactoryPackageIndex::find_package_versions(
    const std::vector<PackageQuery>& queries, const platform::Platform& platform) const {
  // The slots are optional because they are filled out of order: preparation failures first,
  // answers afterwards.
  std::vector<std::optional<RegistryResult<ResolvedPackage>>> settled(queries.size());
  std::vector<std::unique_ptr<http::HttpRequest>> requests;
  std::vector<http::Uri> uris;
  // Holds the query index behind each request. `uris`, `requests` and `asked` grow together, so
  // position k means the same request in all three. For queries A (optional), B and C the requests
  // go out as B, C, A, `asked` is {1, 2, 0} and `required` is 2.
  std::vector<std::size_t> asked;
  // The optional questions go last: the first failure among the others
  // ends them all (send_all), theirs ends nothing.
  std::size_t required = 0;
  for (const bool optional : {false, true}) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
      if (queries[i].optional != optional) continue;
      auto url = version_file_url(*this, queries[i].name, platform);
      // A query whose address or request cannot be made is settled on the spot and never enters
      // `asked`; the remaining queries still go out.
      if (!url) {
        settled[i] = fail(url.error());
        continue;
      }
      auto prepared = prepare_get(*this, url->href());
      if (!prepared) {
        settled[i] = fail(prepared.error());
        continue;
      }
      uris.push_back(std::move(prepared->first));
      requests.push_back(std::move(prepared->second));
      asked.push_back(i);
    }
    // Taken at the end of the first pass, this counts the non-optional requests really prepared,
    // not the non-optional queries. With three such queries of which one failed to prepare, it is
    // 2, matching the front part of `requests`.
    if (!optional) required = requests.size();
  }
  auto responses = http_->send_all(std::move(requests), requests_in_flight(), required);
  for (std::size_t k = 0; k < asked.size(); ++k) {
    const PackageQuery& query = queries[asked[k]];
    // responses[k] answers the k-th request, so it has to go through asked[k] to reach its query.
    // Using k directly would mix up packages as soon as one query was optional or failed to
    // prepare.
    if (!responses[k]) {
      settled[asked[k]] = fail(RegistryError::http_error(responses[k].error()));
    } else {
      settled[asked[k]] =
          version_from_response(*this, uris[k], std::move(*responses[k]), query.name, platform, query.requirement);
    }
  }
  std::vector<RegistryResult<ResolvedPackage>> results;
  results.reserve(queries.size());
  // Each query index is visited in exactly one of the two passes and is then either settled or
  // recorded in `asked`, so no slot is empty when it is dereferenced here.
  for (auto& result : settled) results.push_back(std::move(*result));
  return results;
}

// One request for the platform's index.json answers for all the names, however many there are. If
// that request or its parsing fails, the whole call fails; a name merely absent from the file does
// not.
RegistryResult<LatestVersions> ArtifactoryPackageIndex::latest_versions(std::set<std::string> names,
                                                                        const platform::Platform& platform) const {
  auto url = artifactory_url(*this, ArtifactoryApi::None, {platform::fmt_platform(platform), "index.json"});
  if (!url) return fail(url.error());
  auto json = get_json(*this, *url);
  if (!json) return fail(json.error());
  auto index = platform_index_from_json(*json);
  if (!index) return fail(RegistryError::json_error(index.error()));
  LatestVersions result;
  for (const std::string& name : names) {
    auto found = index->packages.find(name);
    // An absent name still gets a key, with an empty value, so callers can look up any name they
    // asked for.
    result.emplace(name, found == index->packages.end() ? std::nullopt : std::optional(found->second));
  }
  return result;
}

// Asks the storage API for the folder's listing instead of fetching a file, then keeps the
// children that can be version files.
RegistryResult<std::vector<std::string>> ArtifactoryPackageIndex::list_packages(
    const platform::Platform& platform) const {
  auto url = artifactory_url(*this, ArtifactoryApi::Storage, {platform::fmt_platform(platform)});
  if (!url) return fail(url.error());
  auto json = get_json(*this, *url);
  if (!json) return fail(json.error());
  auto info = folder_info_from_json(*json);
  if (!info) return fail(RegistryError::json_error(info.error()));
  std::vector<std::string> names;
  for (const ArtifactoryFolderEntry& child : info->children) {
    // Child addresses are relative to the folder and start with a slash: "/foo" yields the name
    // "foo". Subfolders and the index.json summary are not packages, and an entry without the
    // slash is skipped because substr(1) would cut off its first letter.
    if (child.folder || child.uri == "/index.json" || !child.uri.starts_with("/")) continue;
    std::string name = child.uri.substr(1);
    // A name that could not name a file is left out of the listing.
    if (!check_index_name(name)) {
      TV_LOG_DEBUG(ARTIFACTORY_LOG_TARGET, "Skipping the listing entry {:?}", child.uri);
      continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}

RegistryResult<std::vector<std::string>> ArtifactoryPackageIndex::list_packages_for_current_platform() const {
  return list_packages(platform::current_platform());
}

}  // namespace tolvane::registry
