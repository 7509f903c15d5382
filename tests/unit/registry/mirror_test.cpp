#include "registry/mirror.h"

#include <gtest/gtest.h>

#include "registry/backend.h"

namespace tolvane::registry {
namespace {

std::uint64_t hash_text(std::string_view text) {
  return siphash13(0, 0, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

TEST(Mirror, ListingUrisLoseTheirLeadingSlashes) {
  EXPECT_EQ(entry_name_from_listing_uri("/index.json"), "index.json");
  EXPECT_EQ(entry_name_from_listing_uri("//x"), "x");
  EXPECT_EQ(entry_name_from_listing_uri("/a/b"), "a/b");
  EXPECT_EQ(entry_name_from_listing_uri("///"), "");
}

TEST(Mirror, SipHash13MatchesKnownValues) {
  // Values of an independent SipHash-1-3 with the zero key.
  EXPECT_EQ(hash_text("abc"), 13851880170939887858ULL);
  EXPECT_EQ(hash_text("hello world, siphash"), 10848750596734098677ULL);
}

TEST(Mirror, PackageCacheFolderName) {
  const auto url = *config::Url::parse("https://host.example:8443/artifactory");
  // Two texts: the path and one segment, each followed by 0xFF, after the count.
  std::string bytes("\x02\0\0\0\0\0\0\0", 8);
  bytes += "/artifactory\xFF" "idx\xFF";
  EXPECT_EQ(package_cache_folder_name(url, {"idx"}), "host.example-" + std::to_string(hash_text(bytes)));
}

// A package index that has none of the mirroring operations.
class QueryOnlyIndex final : public RegistryBackend {
 public:
  RegistryResult<ResolvedPackage> find_package_version(const std::string&, const platform::Platform&,
                                                       const semver::VersionReq&) const override {
    return fail(RegistryError::operation_not_supported());
  }
  RegistryResult<LatestVersions> latest_versions(std::set<std::string>, const platform::Platform&) const override {
    return fail(RegistryError::operation_not_supported());
  }
  RegistryResult<std::vector<std::string>> list_packages(const platform::Platform&) const override {
    return fail(RegistryError::operation_not_supported());
  }
  RegistryResult<std::vector<std::string>> list_packages_for_current_platform() const override {
    return fail(RegistryError::operation_not_supported());
  }
  RegistryResult<std::filesystem::path> download_package(const ResolvedPackage&, const std::filesystem::path&,
                                                         output::ProgressReporter*) const override {
    return fail(RegistryError::operation_not_supported());
  }
};

TEST(Mirror, IndexesWithoutMirroringRefuseItWithFixedMessages) {
  const QueryOnlyIndex index;
  const auto message = [](const base::Status& status) { return status ? "" : status.error().message(); };
  EXPECT_EQ(message(index.download_registry("/nonexistent/t", {"p"}, {})),
            "Operation 'download_registry' not supported for this type of package index");
  EXPECT_EQ(message(index.upload_to_registry("/nonexistent/s", {}, {}, {})),
            "Operation 'upload_to_registry' not supported for this type of package index");
  EXPECT_EQ(message(index.sync_to("/nonexistent/t")), "Operation 'sync_to' not supported for this type of package index");
  EXPECT_EQ(message(index.copy_package_cache_to("/nonexistent/c", "/nonexistent/t")),
            "Operation 'copy_package_cache_to' not supported for this type of package index");
}

}  // namespace
}  // namespace tolvane::registry
