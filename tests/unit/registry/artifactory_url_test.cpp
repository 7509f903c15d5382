/*
 * Checks how addresses are built: by appending encoded path segments to the index's base, and by
 * filling placeholders in a download template. Neither step sends a request; the server is there
 * because make_index needs one.
 */
#include <gtest/gtest.h>

#include "fake_index.h"
#include "registry/artifactory.h"

namespace tolvane::registry {
namespace {

TEST(ArtifactoryUrl, OneEncodedSegmentPerPart) {
  Server server;
  auto index = make_index(server);
  EXPECT_EQ(artifactory_url(index, ArtifactoryApi::Storage, {P})->href(),
            "https://h.example/artifactory/api/storage/a/b/" + P);
  EXPECT_EQ(artifactory_url(index, ArtifactoryApi::Archive, {P})->href(),
            "https://h.example/artifactory/api/archive/download/a/b/" + P);
  // A slash inside a part becomes %2F and so cannot start a new segment, a literal percent sign
  // becomes %25, and the two UTF-8 bytes of the last letter are escaped one by one.
  EXPECT_EQ(artifactory_url(index, ArtifactoryApi::None, {P, "a b/c%d\xc3\xa9"})->href(),
            "https://h.example/artifactory/a/b/" + P + "/a%20b%2Fc%25d%C3%A9");
  auto bare = make_index(server, "https://h.example", {});
  EXPECT_EQ(artifactory_url(bare, ArtifactoryApi::None, {"config.json"})->href(), "https://h.example/config.json");
  // A mailto address has no hierarchical path to append segments to, so building on it is an
  // error.
  auto mail = make_index(server, "mailto:x@y", {});
  EXPECT_EQ(artifactory_url(mail, ArtifactoryApi::None, {"x"}).error().kind(), RegistryErrorKind::InvalidBaseUrl);
}

TEST(FillDownloadUrl, EveryPlaceholderEveryTime) {
  EXPECT_EQ(fill_download_url("https://d/{crate}/{name}/{version}/{version}", "n-p", "n", "1.0.0"),
            "https://d/n-p/n/1.0.0/1.0.0");
  EXPECT_EQ(fill_download_url("https://d/fixed", "n-p", "n", "1.0.0"), "https://d/fixed");
  // Replacement order: a name holding "{version}" is replaced again.
  EXPECT_EQ(fill_download_url("{crate}", "{name}{version}", "N", "V"), "NV");
}

}  // namespace
}  // namespace tolvane::registry
