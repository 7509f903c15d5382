/*
 * Exercises an offline package index that resolves versions from one folder and copies tarballs
 * out of another. The fixture builds both folders and a destination below a temporary directory,
 * so a test writes its version files or tarball first and then queries an index made over those
 * folders. Resolution tests go through find_package_version, while copy tests hand
 * download_package a ResolvedPackage that the fixture has put together. Failures are compared by
 * error kind, by fixed message and, in places, by the causes beneath that message.
 */
#include "registry/offline.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/tempdir.h"
#include "digest/sha256.h"

namespace tolvane::registry {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so the text must be known to parse, as "1.0.0" does.
semver::Version v(std::string_view text) { return *semver::Version::parse(text); }
semver::VersionReq req(std::string_view text) { return *semver::VersionReq::parse(text); }

class OfflineIndex : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("offline-test");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty dir_.
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    // Must be set before the folders are created, because the version files live in a subfolder
    // named after the platform.
    platform_ = platform::current_platform();
    fs::create_directories(index_dir() / platform::fmt_platform(platform_));
    fs::create_directories(package_dir());
    fs::create_directories(destination());
  }

  fs::path index_dir() const { return dir_->path() / "package-index"; }
  fs::path package_dir() const { return dir_->path() / "package-repository"; }
  fs::path destination() const { return dir_->path() / "download"; }
  // Builds a new index over the same two folders on each call; a test with several queries on one
  // index keeps it in a local.
  OfflinePackageIndex index() const { return OfflinePackageIndex(index_dir(), package_dir()); }

  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the next line reads it. An existing file is truncated, and the parent
  // folder must already exist.
  static void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

  void version_file(std::string_view name, std::string_view text) const {
    write(index_dir() / platform::fmt_platform(platform_) / name, text);
  }

  // One JSON object ending in a newline, so that calls can be joined with + into a file.
  // line("1.0.0", "a") gives {"name":"tolvane-foo-x","vers":"1.0.0","cksum":"a","yanked":false};
  // the doubled braces are fmt's escape for single ones.
  static std::string line(std::string_view version, std::string_view checksum, bool yanked = false) {
    return fmt::format(R"({{"name":"tolvane-foo-x","vers":"{}","cksum":"{}","yanked":{}}})", version, checksum,
                       yanked ? "true" : "false") + "\n";
  }

  // A tarball in the package folder and the resolved package naming it.
  ResolvedPackage tarball(std::string_view content, mode_t mode = 0644) const {
    // The file name has to agree with the name and version of the entry returned below.
    const fs::path path = package_dir() / "tolvane-foo-x-1.0.0.tar.gz";
    write(path, content);
    ::chmod(path.c_str(), mode);
    // The checksum is taken from the file on disk, so the package passes the check until a test
    // alters the entry. This happens after chmod, so the mode must leave the file readable to its
    // owner.
    return ResolvedPackage{IndexEntry{"tolvane-foo-x", v("1.0.0"), *digest::sha256_file_hex(path), false},
                           "tolvane-foo", platform_};
  }

  // Optional because the directory comes from a create call that can fail; it is filled in SetUp.
  std::optional<base::TempDir> dir_;
  platform::Platform platform_;
};

TEST_F(OfflineIndex, ResolvesTheHighestNonYankedMatchingVersion) {
  // ^1 leaves out 2.0.0, the yank removes 1.3.0, and 1.2.1-rc.1 is a pre-release that ^1 does not
  // admit. Of the remaining 1.0.0 and 1.2.0, the higher wins, although it is not the last line.
  version_file("tolvane-foo", line("1.0.0", "a") + line("1.2.0", "b") + line("1.3.0", "c", true) +
                                  line("2.0.0", "d") + line("1.2.1-rc.1", "e"));
  auto found = index().find_package_version("tolvane-foo", platform_, req("^1"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->entry, (IndexEntry{"tolvane-foo-x", v("1.2.0"), "b", false}));
  EXPECT_EQ(found->name, "tolvane-foo");
  EXPECT_EQ(platform::fmt_platform(found->platform), platform::fmt_platform(platform_));
}

TEST_F(OfflineIndex, UnreadableVersionFilesAreUnknownPackagesAndNoMatchIsAnIndexFileError) {
  // The first line is valid: one malformed line is enough to make the whole file count as unknown.
  version_file("tolvane-broken", line("1.0.0", "a") + "{\"name\": 1}\n");
  version_file("tolvane-yanked", line("1.0.0", "a", true));
  const auto idx = index();
  // Names holding path steps get the same answer as a name with no file.
  for (std::string_view name : {"tolvane-missing", "tolvane-broken", "../package-index/x", ".."}) {
    auto found = idx.find_package_version(std::string(name), platform_, semver::VersionReq());
    ASSERT_FALSE(found) << name;
    EXPECT_EQ(found.error().kind(), RegistryErrorKind::PackageNotFoundInRegistry) << name;
    EXPECT_EQ(found.error().message(), "Package not found in registry");
  }
  // This file parses, but its sole version is yanked, hence the different kind. A default
  // VersionReq prints as '*' in the cause.
  auto found = idx.find_package_version("tolvane-yanked", platform_, semver::VersionReq());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), RegistryErrorKind::PackageIndexFile);
  EXPECT_EQ(found.error().message(), "Package index file error");
  EXPECT_EQ(found.error().error().cause_messages(),
            std::vector<std::string>{"Unable to find version matching '*' in the package index file"});
}

TEST_F(OfflineIndex, OnlyResolvingAndCopyingAreSupported) {
  const auto idx = index();
  const std::string message = "Operation not supported for this type of package index";
  EXPECT_EQ(idx.latest_versions({"tolvane-foo"}, platform_).error().message(), message);
  // An empty request is refused too, not answered with an empty list.
  EXPECT_EQ(idx.latest_versions({}, platform_).error().message(), message);
  EXPECT_EQ(idx.list_packages(platform_).error().message(), message);
  EXPECT_EQ(idx.list_packages_for_current_platform().error().kind(), RegistryErrorKind::OperationNotSupported);
  const fs::path target = dir_->path() / "mirror";
  EXPECT_EQ(idx.sync_to(target).error().message(), "Operation 'sync_to' not supported for this type of package index");
  // The refusal has to come before the target folder is created.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(OfflineIndex, CopiesTheTarballReplacingAFileOfTheSameNameWithTheSourceMode) {
  const ResolvedPackage package = tarball("tarball bytes", 0640);
  // The old text has 28 bytes and the new one 13, so a copy that overwrote without truncating
  // would leave a tail behind.
  write(destination() / "tolvane-foo-x-1.0.0.tar.gz", "an older and longer download");
  auto copied = index().download_package(package, destination(), nullptr);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, destination() / "tolvane-foo-x-1.0.0.tar.gz");
  std::ifstream in(*copied);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "tarball bytes");
  EXPECT_EQ(fs::status(*copied).permissions(), static_cast<fs::perms>(0640));
}

// The copy is checked before it takes the tarball's name: a file already
// there stays as it was, and the failed copy is gone.
TEST_F(OfflineIndex, ATarballThatDiffersFromItsVersionLineIsRefusedAndNotLeftBehind) {
  // The helper stores the true checksum; it is then replaced by another value of the same 64-digit
  // length, so the comparison itself has to fail.
  ResolvedPackage package = tarball("tarball bytes");
  package.entry.checksum = std::string(64, '0');
  const fs::path earlier = destination() / "tolvane-foo-x-1.0.0.tar.gz";
  write(earlier, "an earlier download");
  auto copied = index().download_package(package, destination(), nullptr);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), RegistryErrorKind::PackageChecksumFailure);
  EXPECT_EQ(copied.error().message(), "Checksum of downloaded package 'tolvane-foo-x' does not match index checksum");
  std::vector<fs::path> left;
  // Listing the whole folder also catches a leftover copy under a temporary name.
  for (const auto& entry : fs::directory_iterator(destination())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{earlier});
  std::ifstream in(earlier);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "an earlier download");
}

TEST_F(OfflineIndex, AMissingTarballOrAnUnwritableDestinationIsAnIoError) {
  ResolvedPackage package = tarball("x");
  // Removed only after the helper has hashed it, so the package is well formed and just its source
  // is missing.
  fs::remove(package_dir() / "tolvane-foo-x-1.0.0.tar.gz");
  auto copied = index().download_package(package, destination(), nullptr);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), RegistryErrorKind::Io);
  EXPECT_EQ(copied.error().message(), "Generic I/O error");
  // Below the fixed message: what was copied where, and why it failed.
  const std::string what = fmt::format("Failed to copy {} to {}", (package_dir() / "tolvane-foo-x-1.0.0.tar.gz").string(),
                                       (destination() / "tolvane-foo-x-1.0.0.tar.gz").string());
  EXPECT_EQ(copied.error().error().cause_messages(),
            (std::vector<std::string>{what, "No such file or directory (os error 2)"}));

  package = tarball("x");
  // The tarball has been written again, so the missing destination folder is what makes this copy
  // fail.
  auto unwritable = index().download_package(package, dir_->path() / "no-such-folder", nullptr);
  EXPECT_EQ(unwritable.error().kind(), RegistryErrorKind::Io);
  EXPECT_NE(unwritable.error().error().cause_messages().at(0).find("no-such-folder"), std::string::npos);
}

TEST_F(OfflineIndex, AnIndexNameThatLeadsOutOfTheFoldersIsRefused) {
  ResolvedPackage package = tarball("x");
  package.entry.name_and_platform = "../escape";
  // The name is refused as such: looking for a file that does not exist would have given Io, as in
  // the test above.
  auto copied = index().download_package(package, destination(), nullptr);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), RegistryErrorKind::UnexpectedError);
}

}  // namespace
}  // namespace tolvane::registry
