/*
 * Runs whole queries against an index whose HTTP answers come from a table. Each test fills the
 * table under full addresses, builds the index over it and then checks the parsed result, the
 * error kind or the number of requests sent.
 */
#include <gtest/gtest.h>

#include "fake_index.h"
#include "registry/artifactory.h"

namespace tolvane::registry {
namespace {

TEST(FindPackageVersion, StatusesMapToTheirErrors) {
  Server server;
  // The addresses contain P, so the table entries are found only where the current platform
  // renders as that same triple; elsewhere the fake answers 404.
  const std::string file = "https://h.example/artifactory/a/b/" + P + "/";
  server.answers[file + "ok"] = {200, R"({"name": "ok-p", "vers": "1.2.3", "cksum": "c", "yanked": false})"};
  server.answers[file + "boom"] = {500, "exploded"};
  server.answers[file + "bad"] = {200, "{"};
  // An empty body parses to no entries, so it is the choice of a version that fails, unlike "{"
  // above, which fails while parsing.
  server.answers[file + "none"] = {200, ""};
  auto index = make_index(server);
  const auto platform = platform::current_platform();
  auto ok = index.find_package_version("ok", platform, semver::VersionReq());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->to_string(), "ok-p-1.2.3");
  // The full name "ok-p" comes from the index line, while this field keeps the name that was asked
  // for.
  EXPECT_EQ(ok->name, "ok");
  EXPECT_EQ(index.find_package_version("gone", platform, {}).error().kind(), RegistryErrorKind::PackageNotFoundInRegistry);
  auto boom = index.find_package_version("boom", platform, {}).error();
  ASSERT_EQ(boom.kind(), RegistryErrorKind::RequestError);
  EXPECT_EQ(boom.request()->content, "exploded");
  EXPECT_EQ(boom.request()->reason, "Internal Server Error");
  EXPECT_EQ(index.find_package_version("bad", platform, {}).error().kind(), RegistryErrorKind::GenericCargoError);
  EXPECT_EQ(index.find_package_version("none", platform, {}).error().kind(), RegistryErrorKind::PackageIndexFile);
}

TEST(LatestVersions, EmptySetStillMakesItsOneRequest) {
  Server server;
  server.answers["https://h.example/artifactory/a/b/" + P + "/index.json"] = {200, R"({"packages": {}})"};
  auto index = make_index(server);
  auto latest = index.latest_versions({}, platform::current_platform());
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->empty());
  EXPECT_EQ(server.sent.size(), 1U);
}

}  // namespace
}  // namespace tolvane::registry
