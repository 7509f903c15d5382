/*
 * Checks which folders open_offline_source accepts and which error it gives for the others. Each
 * test runs inside a fresh temporary folder, so relative paths such as "src" resolve there and the
 * expected absolute paths can be built from it. The source helper lays out an index folder with or
 * without a config file, and expect_error compares variant, message and causes together.
 */
#include "commands/offline_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/tempdir.h"
#include "registry/offline.h"

namespace tolvane::commands {
namespace {

namespace fs = std::filesystem;

class OfflineSource : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("offline-source-test");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    // Saved before the change below, so that TearDown can leave the temporary folder before dir_
    // is destroyed.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_->path());
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  fs::path source(std::optional<std::string_view> config) const {
    const fs::path folder = dir_->path() / "src";
    fs::create_directories(folder / "package-index");
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before a test opens the folder. Without a config the index folder is still made.
    if (config) std::ofstream(folder / "package-index" / "config.json") << *config;
    return folder;
  }

  // The default for causes asserts that there are none; it does not skip the comparison. A failed
  // ASSERT here leaves only this helper, and the calling test goes on.
  static void expect_error(const base::Result<std::unique_ptr<registry::RegistryBackend>>& result,
                           std::string_view variant, std::string_view message,
                           std::vector<std::string> causes = {}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().variant(), variant);
    EXPECT_EQ(result.error().message(), message);
    EXPECT_EQ(result.error().cause_messages(), causes);
  }

  std::optional<base::TempDir> dir_;
  fs::path old_cwd_;
};

TEST_F(OfflineSource, AMissingFolderIsNamedAbsolute) {
  expect_error(open_offline_source("no/such"), "DirectoryDoesNotExist",
               "Directory does not exist: " + (dir_->path() / "no/such").string());
  // An empty path fails earlier, while it is being made absolute, so it gives an I/O error and not
  // a missing folder.
  expect_error(open_offline_source(""), "Io", "Generic I/O error during registry import",
               {"cannot make an empty path absolute"});
}

TEST_F(OfflineSource, AFolderWithoutAnIndexIsNoOfflineSource) {
  fs::create_directories("plain");
  expect_error(open_offline_source("plain"), "NotOfflineSource",
               "Directory is not an offline source: " + (dir_->path() / "plain").string());
  // A plain file passes the test for existence and is refused for having no index.
  std::ofstream("a-file") << "x";
  expect_error(open_offline_source("a-file"), "NotOfflineSource",
               "Directory is not an offline source: " + (dir_->path() / "a-file").string());
}

TEST_F(OfflineSource, ConfigFileMissingUnreadableOrOfTheLegacyKind) {
  // Called for the folder it makes; the later steps write different configs into that same folder.
  // The message below quotes the path as it was given, unlike the absolute paths above.
  source(std::nullopt);
  expect_error(open_offline_source("src"), "NoConfigFile",
               "No config file found in 'src'. This might be an offline source generated from a legacy git based "
               "registry. Legacy git based registries are no longer supported. Please recreate the offline source.");
  std::ofstream("src/package-index/config.json") << "{not json";
  auto broken = open_offline_source("src");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Unable to load the config from the offline registry");
  ASSERT_FALSE(broken.error().cause_messages().empty());
  // Only the first cause is compared, which leaves the JSON parser's own wording open.
  EXPECT_EQ(broken.error().cause_messages().front(), "Failed to parse the config.json file");
  // Valid JSON with no "type", so it gets past parsing and fails when the kind is chosen.
  std::ofstream("src/package-index/config.json") << R"({"dl": "https://example.invalid/{crate}"})";
  expect_error(open_offline_source("src"), "UnsupportedRegistryFormat", "Unable to determine the type of offline registry");
}

TEST_F(OfflineSource, AnArtifactoryConfigOpensTheTwoFolders) {
  const fs::path folder = source(R"({"type":"artifactory","version":"1","download_url":"x"})");
  auto opened = open_offline_source(folder);
  ASSERT_TRUE(opened) << opened.error().message();
  const auto* offline = dynamic_cast<const registry::OfflinePackageIndex*>(&(*opened)->as_any());
  ASSERT_NE(offline, nullptr);
  EXPECT_EQ(offline->index_dir(), folder / "package-index");
  // The source helper never makes this folder, so opening succeeds without it.
  EXPECT_EQ(offline->package_dir(), folder / "package-repository");
}

}  // namespace
}  // namespace tolvane::commands
