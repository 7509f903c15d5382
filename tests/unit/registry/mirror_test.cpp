#include "registry/mirror.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolvane::registry
