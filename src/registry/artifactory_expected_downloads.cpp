// Tarball requests put on the wire ahead of their turn: the table of
// transfers begun for the packages expected next, kept by download address
// until their download takes them.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "registry/artifactory.h"

namespace tolvane::registry {

void ArtifactoryPackageIndex::expect_downloads(const std::vector<ResolvedPackage>& packages) const {
  // Without the settings nothing is begun: the download itself fetches them
  // again and reports what went wrong.
  auto url_template = packages.empty() ? RegistryResult<std::string>() : download_url_template();
  std::map<std::string, ExpectedDownload> kept;
  for (const ResolvedPackage& package : packages) {
    // Whatever would fail before the request is left to the download.
    if (!url_template || !check_index_name(package.entry.name_and_platform)) continue;
    std::string url = fill_download_url(*url_template, package.entry.name_and_platform, package.name,
                                        package.entry.version.to_string());
    if (kept.contains(url)) continue;
    // The window moves one package at a time: most of it was begun (its
    // address taken) by an earlier call.
    if (auto begun = expected_downloads_.find(url); begun != expected_downloads_.end()) {
      kept.emplace(std::move(url), std::move(begun->second));
      continue;
    }
    if (!config::Url::parse(url)) continue;
    auto prepared = prepare_get(*this, url, Fetch::LargeBody);
    if (!prepared) continue;
    auto pending = prepared->second->start();
    kept.emplace(std::move(url), ExpectedDownload{std::move(prepared->first), std::move(pending)});
  }
  // Transfers of packages no longer expected are dropped.
  expected_downloads_ = std::move(kept);
}

std::optional<RegistryResult<std::unique_ptr<http::HttpResponse>>> ArtifactoryPackageIndex::take_expected_download(
    const std::string& url) const {
  auto found = expected_downloads_.find(url);
  if (found == expected_downloads_.end()) return std::nullopt;
  ExpectedDownload expected = std::move(found->second);
  expected_downloads_.erase(found);
  auto response = expected.pending->wait();
  if (!response) return fail(RegistryError::http_error(response.error()));
  return check_status(*this, expected.uri, std::move(*response));
}

}  // namespace tolvane::registry
