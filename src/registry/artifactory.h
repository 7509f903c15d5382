#pragma once

// The package index on an Artifactory server. Its tree below the base URL:
// the index's path segments, then `config.json`, `init.json` and one folder
// per platform holding `index.json` and one version file per package.
// Every address it requests is built by `artifactory_url`.
//
// The bearer token goes only to the origin (scheme, host, port) of the base
// URL, and never appears in a log line, a message or an error.
//
// The index's parts, one file each: how it asks and its token rules
// (artifactory.cpp), its addresses (artifactory_url.cpp), what it is asked
// about a platform (artifactory_queries.cpp), tarball downloads
// (artifactory_download.cpp), the downloads begun ahead of their turn
// (artifactory_expected_downloads.cpp) and mirroring (mirror.cpp).

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/url.h"
#include "http/http.h"
#include "registry/backend.h"
#include "registry/error.h"

namespace tolvane::registry {

// The log target of the package index.
inline constexpr const char* ARTIFACTORY_LOG_TARGET = "tolvane_registry::artifactory";

// Which REST prefix goes between the base URL and the index path.
enum class ArtifactoryApi : std::uint8_t {
  None = 0,     // the plain file tree
  Archive = 1,  // api/archive/download: folder archives
  Storage = 2,  // api/storage: folder listings
};

class ArtifactoryPackageIndex final : public RegistryBackend {
 public:
  ArtifactoryPackageIndex(config::Url base_url, std::vector<std::string> path_segments,
                          std::optional<std::string> token, std::unique_ptr<http::HttpClientFactory> http);

  const config::Url& base_url() const { return base_url_; }
  const std::vector<std::string>& path_segments() const { return path_segments_; }
  bool has_token() const { return token_.has_value(); }
  // What a server answered, the token hidden wherever the server echoed it.
  std::string hide_token(std::string text) const;
  const http::HttpClientFactory& http() const { return *http_; }

  RegistryResult<ResolvedPackage> find_package_version(const std::string& name, const platform::Platform& platform,
                                                       const semver::VersionReq& requirement) const override;
  RegistryResult<LatestVersions> latest_versions(std::set<std::string> names,
                                                 const platform::Platform& platform) const override;
  RegistryResult<std::vector<std::string>> list_packages(const platform::Platform& platform) const override;
  RegistryResult<std::vector<std::string>> list_packages_for_current_platform() const override;
  std::vector<RegistryResult<ResolvedPackage>> find_package_versions(const std::vector<PackageQuery>& queries,
                                                                     const platform::Platform& platform) const override;
  RegistryResult<std::filesystem::path> download_package(const ResolvedPackage& package,
                                                         const std::filesystem::path& destination,
                                                         output::ProgressReporter* reporter) const override;
  RegistryResult<std::unique_ptr<PackageStream>> open_package(const ResolvedPackage& package,
                                                              const std::filesystem::path& scratch,
                                                              output::ProgressReporter* reporter) const override;
  // Puts the tarballs' requests on the wire (and drops those begun for
  // packages no longer in the list); `download_package` then waits for the
  // response to its address and checks its status as it would its own.
  void expect_downloads(const std::vector<ResolvedPackage>& packages) const override;

  // Mirroring (mirror.cpp).
  base::Status download_registry(const std::filesystem::path& target, const std::vector<std::string>& folders,
                                 const std::vector<std::string>& names) const override;
  base::Status upload_to_registry(const std::filesystem::path& source, const std::vector<std::string>& platforms,
                                  const std::vector<std::string>& packages, const UploadOptions& options) const override;
  base::Status sync_to(const std::filesystem::path& target) const override;
  base::Status copy_package_cache_to(const std::filesystem::path& cache_home,
                                     const std::filesystem::path& target) const override;

  // A request to `uri` with the index's token when `uri` is of the base
  // URL's origin. Used by `http_get`, `http_put` and requests that handle
  // statuses themselves.
  std::unique_ptr<http::HttpRequest> start_request(http::HttpMethod method, const http::Uri& uri) const;

 private:
  // The download URL template of `config.json`, fetched once.
  RegistryResult<std::string> download_url_template() const;
  // The response of the tarball's request (the first steps of a download:
  // the URL from the template, a transfer begun ahead or a GET).
  RegistryResult<std::unique_ptr<http::HttpResponse>> tarball_response(const ResolvedPackage& package) const;
  // The response begun by `expect_downloads` for `url`, taken out; none
  // when there is none.
  std::optional<RegistryResult<std::unique_ptr<http::HttpResponse>>> take_expected_download(
      const std::string& url) const;

  config::Url base_url_;
  std::vector<std::string> path_segments_;
  std::optional<std::string> token_;
  std::unique_ptr<http::HttpClientFactory> http_;
  // The download URL template of the index's `config.json`, read at the
  // first download: it does not change meaningfully within one command.
  mutable std::optional<std::string> download_url_;
  // Download URL -> its transfer, begun ahead of its turn.
  struct ExpectedDownload {
    http::Uri uri;
    std::unique_ptr<http::PendingResponse> pending;
  };
  mutable std::map<std::string, ExpectedDownload> expected_downloads_;
};

// The address of `segments` (at least one) below the index: the base URL,
// then the API's segments, the index's path segments and `segments`, each
// appended as one percent-encoded path segment ("." and ".." skipped). A
// base URL that cannot carry a path fails with `InvalidBaseUrl`.
RegistryResult<config::Url> artifactory_url(const ArtifactoryPackageIndex& index, ArtifactoryApi api,
                                            std::span<const std::string> segments);
RegistryResult<config::Url> artifactory_url(const ArtifactoryPackageIndex& index, ArtifactoryApi api,
                                            std::initializer_list<std::string> segments);

// The refusal of a request that would carry the index's token to `shown`,
// an http:// address: a token only ever travels over HTTPS.
base::Error token_over_plain_http(std::string_view shown);

// What a GET fetches: index metadata is held to an overall deadline, a
// package tarball or a folder archive to a minimum rate instead
// (`HttpRequest::large_body`).
enum class Fetch : std::uint8_t { Metadata, LargeBody };

// GET with the token and the status rule: a response of status 200..299, or
// `UrlError`, `HttpError` or `RequestError`.
RegistryResult<std::unique_ptr<http::HttpResponse>> http_get(const ArtifactoryPackageIndex& index,
                                                             std::string_view url, Fetch fetch = Fetch::Metadata);
// PUT of `body` with the same rules. When the URL does not parse the body is
// dropped unread.
RegistryResult<std::unique_ptr<http::HttpResponse>> http_put(const ArtifactoryPackageIndex& index,
                                                             std::string_view url,
                                                             std::unique_ptr<http::ByteReader> body);

// The steps of `http_get`, for requests that are sent together, begun
// ahead or take a status themselves:
// A GET of `url` ready to send (with the token, refused over plain HTTP
// when the index has one), with the address it goes to; the error of
// forming it.
RegistryResult<std::pair<http::Uri, std::unique_ptr<http::HttpRequest>>> prepare_get(
    const ArtifactoryPackageIndex& index, std::string_view url, Fetch fetch = Fetch::Metadata);
// The response of a GET of `url` whatever its status, or the error of
// forming or sending it.
RegistryResult<std::pair<http::Uri, std::unique_ptr<http::HttpResponse>>> send_get(
    const ArtifactoryPackageIndex& index, std::string_view url, Fetch fetch = Fetch::Metadata);
// The status rule: 200..299 passes, anything else is a `RequestError` with
// the body, the index's token hidden in it (or an `HttpError` when the body
// cannot be read).
RegistryResult<std::unique_ptr<http::HttpResponse>> check_status(const ArtifactoryPackageIndex& index,
                                                                 const http::Uri& uri,
                                                                 std::unique_ptr<http::HttpResponse> response);
// The error of an answer that is not what was asked for, whatever its
// status: a `RequestError` with the body, the index's token hidden in it
// (or an `HttpError` when the body cannot be read).
RegistryError unexpected_answer(const ArtifactoryPackageIndex& index, const http::Uri& uri,
                                std::unique_ptr<http::HttpResponse> response);

// A folder's listing from the storage service.
struct ArtifactoryFolderEntry {
  std::string uri;  // "/name"
  bool folder = false;
};
struct ArtifactoryFolderInfo {
  std::vector<ArtifactoryFolderEntry> children;
};
// Maps a generic JSON value to the listing; the error is the JSON reader's.
base::Result<ArtifactoryFolderInfo> folder_info_from_json(const nlohmann::json& value);

// The download URL of a package: the template with every "{crate}", then
// every "{name}", then every "{version}" replaced.
std::string fill_download_url(std::string_view url_template, std::string_view name_and_platform,
                              std::string_view name, std::string_view version);

// A download's Content-Length: an optional "+", then decimal digits only,
// without overflow; anything else is no length.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// The percentage of a download: total / length * 100 in single precision,
// truncated and saturated to the unsigned 32-bit range.
std::uint32_t download_percent(std::uint64_t total, std::uint64_t length);

}  // namespace tolvane::registry
