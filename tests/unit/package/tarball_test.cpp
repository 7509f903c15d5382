/*
 * Feeds archives made by the fixture generator to `unpack_package_tarball` and checks both
 * outcomes: on success the manifest, the file list, the modes and how long the temporary folder
 * lives, on failure the variant, the exact message and that no folder stays behind. The damage is
 * picked by name through `--break`, so one row of a table stands for one kind of bad archive.
 * Fixture tests run in a scratch home of their own, set through the environment before unpacking
 * and put back afterwards, so their order does not matter. The last test only computes a root
 * folder name and touches no files.
 */
#include "package/tarball.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "package/errors.h"
#include "support.h"

namespace tolvane::package {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::names_in;
using testing::read_file;

// Name, platform and version joined by dashes. It has to change together with `BASE_ARGS`, which
// gives the name and the version; the platform is the one the generator takes when no `--platform`
// is passed.
constexpr const char* ROOT = "tolvane-foo-x86_64-unknown-linux-gnu-1.2.0";
constexpr const char* BASE_ARGS = "--name tolvane-foo --version 1.2.0";

class Tarball : public testing::ScratchTest {
 protected:
  // Nothing may be left in the temporary folder after a failure.
  void expect_failure(const fs::path& tarball, std::string_view variant, const std::string& message) {
    auto unpacked = unpack_package_tarball(tarball);
    // An ASSERT returns from this helper only, not from the test that called it: a tarball that
    // unpacks against expectation is reported, the `error()` calls below are skipped, and a caller
    // in a loop goes on to its next case.
    ASSERT_FALSE(unpacked) << tarball;
    EXPECT_EQ(unpacked.error().variant(), variant) << unpacked.error().debug();
    EXPECT_EQ(unpacked.error().message(), message) << unpacked.error().debug();
    // `names_in` skips only names that start with `run-<pid>-`, so a forgotten `.tmp-<pid>-`
    // folder would show up here. A test that puts files of its own into `tmp()` therefore cannot
    // use this helper.
    EXPECT_TRUE(names_in(tmp()).empty());
  }
};

TEST_F(Tarball, AWellFormedTarballUnpacksIntoItsOwnFolder) {
  const fs::path t = tarball("ok.tar.gz", std::string(BASE_ARGS) +
                                              " --file 'bin/tolvane-foo=#!/bin/sh:755' --file 'lib/x.so=lib:640'"
                                              " --classification tol-internal --description Foo");
  auto unpacked = unpack_package_tarball(t);
  // What is streamed after the assertion is evaluated only when it fails, so `error()` is not
  // called on a success.
  ASSERT_TRUE(unpacked) << unpacked.error().debug();
  // A copy of the path, since it is still needed after the package has been moved from.
  const fs::path temp = unpacked->temp_dir();
  EXPECT_EQ(temp.parent_path(), tmp());
  // The maker's process id in the name lets a later run sweep the folder
  // should this one be killed.
  const std::string name = temp.filename().string();
  const std::string prefix = ".tmp-" + std::to_string(::getpid()) + "-";
  // Six characters follow the prefix: for process 4321 the prefix `.tmp-4321-` has 10 and the
  // whole name 16.
  ASSERT_EQ(name.size(), prefix.size() + 6);
  EXPECT_TRUE(name.starts_with(prefix));
  EXPECT_EQ(mode_of(temp), 0700u);
  EXPECT_EQ(unpacked->manifest.name, "tolvane-foo");
  EXPECT_EQ(unpacked->manifest.classification, PackageClassification::Internal);
  EXPECT_EQ(package_root_dir(*unpacked), temp / ROOT);
  EXPECT_EQ(package_file_list_path(*unpacked), temp / ROOT / "files");
  EXPECT_EQ(package_data_dir(*unpacked), temp / ROOT / "data");
  // The manifest is an entry of the list too, ahead of the payload, so two `--file` arguments make
  // three entries. The list file `files` is not counted.
  ASSERT_EQ(unpacked->files.size(), 3u);
  // The listed paths have their symlinks resolved, so the expected side must be resolved as well.
  // `fs::canonical` throws for a path that does not exist, which makes this a check for the file
  // itself too.
  EXPECT_EQ(unpacked->files[0].filepath, fs::canonical(temp / ROOT / "manifest.json"));
  EXPECT_EQ(unpacked->files[1].filepath, fs::canonical(temp / ROOT / "data/bin/tolvane-foo"));
  // Modes exactly as in the archive, whatever the umask.
  EXPECT_EQ(mode_of(temp / ROOT / "data/bin/tolvane-foo"), 0755u);
  EXPECT_EQ(mode_of(temp / ROOT / "data/lib/x.so"), 0640u);
  EXPECT_EQ(read_file(temp / ROOT / "data/bin/tolvane-foo"), "#!/bin/sh");

  { auto gone = std::move(*unpacked); }
  // The folder belongs to the package object and follows it through a move: `gone` took it over
  // and removed it at the closing brace, although `unpacked` is still in scope.
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(Tarball, BrokenTarballs) {
  const fs::path outside = dir_ / "outside.txt";
  // Written before the table below is built, because its last row calls `fs::canonical(outside)`,
  // which needs the file to exist. It lies in `dir_` and not in `tmp()`, where it would upset the
  // check for leftovers.
  testing::write_file(outside, "outside\n");
  const std::string cannot_read = "Package tarball is invalid: Could not read package manifest";
  struct Case {
    const char* breakage;
    // Both the argument of `--break` and the stem of the tarball's file name.
    std::string_view variant;
    std::string message;
  };
  using namespace package_impl_error;
  // The rows follow the stages of unpacking, and a stage is reached only if the ones before it
  // pass. The root check wants exactly one root folder, so an archive with no entries gets the
  // same message as one with two roots. `root_is_file` has its single root and fails only when the
  // manifest is read.
  for (const Case& c : std::vector<Case>{
           {"not_gzip", PACKAGE_UNPACK, "Could not unpack package tarball"},
           {"truncated", PACKAGE_UNPACK, "Could not unpack package tarball"},
           {"zero_bytes", PACKAGE_UNPACK, "Could not unpack package tarball"},
           {"empty", TARBALL_HAS_MULTIPLE_ROOT_FOLDERS, "Package tarball is invalid: Has multiple root folders"},
           {"two_roots", TARBALL_HAS_MULTIPLE_ROOT_FOLDERS, "Package tarball is invalid: Has multiple root folders"},
           {"second_root_file", TARBALL_HAS_MULTIPLE_ROOT_FOLDERS,
            "Package tarball is invalid: Has multiple root folders"},
           {"root_is_file", READ_MANIFEST, cannot_read},
           {"wrong_root_name", INVALID_ROOT_FOLDER_NAME, "Package tarball is invalid: Root folder name is incorrect"},
           {"root_name_case", INVALID_ROOT_FOLDER_NAME, "Package tarball is invalid: Root folder name is incorrect"},
           {"manifest_missing", READ_MANIFEST, cannot_read},
           {"manifest_invalid", READ_MANIFEST, cannot_read},
           {"version_not_semver", INVALID_VERSION_IN_MANIFEST,
            "Package tarball is invalid: Version in manifest is not a semantic version"},
           {"files_missing", FILE_LIST, "I/O error during file list reading/writing"},
           {"files_malformed", FILE_LIST, "Error during serialization/deserialization of file list"},
           {"symlink_escape", PACKAGE_UNPACK, "Could not unpack package tarball"},
           {"hardlink_outside", PACKAGE_UNPACK, "Could not unpack package tarball"},
           {"entry_absolute", TARBALL_HAS_MULTIPLE_ROOT_FOLDERS,
            "Package tarball is invalid: Has multiple root folders"},
           {"outside_absolute", FILE_OUTSIDE_PACKAGE,
            "Package tarball is invalid: File list names a file outside the package: " + fs::canonical(outside).string()},
       }) {
    SCOPED_TRACE(c.breakage);
    const fs::path t = tarball(std::string(c.breakage) + ".tar.gz", std::string(BASE_ARGS) + " --break " + c.breakage +
                                                                        " --outside '" + outside.string() + "'");
    expect_failure(t, c.variant, c.message);
    // Checked after each case: refusing the archive is not enough if the outside file was changed
    // on the way.
    EXPECT_EQ(read_file(outside), "outside\n");
  }
}

TEST_F(Tarball, FileListFailuresNameThePaths) {
  auto missing = unpack_package_tarball(tarball("m.tar.gz", std::string(BASE_ARGS) + " --break listed_file_missing"));
  ASSERT_FALSE(missing);
  // Named from the root folder on: the temporary folder is gone by the
  // time anyone reads the message.
  EXPECT_EQ(missing.error().message(), std::string("Expected files are missing: ") + ROOT + "/data/missing.txt");

  auto tampered = unpack_package_tarball(tarball("t.tar.gz", std::string(BASE_ARGS) + " --break tampered"));
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message(),
            std::string("Files in package file list failed checksum check: ") + ROOT + "/data/bin/tolvane-foo");

  auto upper = unpack_package_tarball(tarball("u.tar.gz", std::string(BASE_ARGS) + " --break upper_checksum"));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(),
            std::string("Files in package file list failed checksum check: ") + ROOT + "/manifest.json");
  // One check serves all three attempts, as the results still in scope hold errors and own no
  // folder.
  EXPECT_TRUE(names_in(tmp()).empty());
}

TEST_F(Tarball, ListClimbingOutOfTheRootIsRefused) {
  // ../../outside.txt from the root folder is a file beside the temporary
  // folder: it exists and has the listed checksum, but is no part of the
  // package.
  const fs::path outside = tmp() / "outside.txt";
  testing::write_file(outside, "outside\n");
  auto out = unpack_package_tarball(
      tarball("d.tar.gz", std::string(BASE_ARGS) + " --break outside_dotdot --outside '" + outside.string() + "'"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().variant(), package_impl_error::FILE_OUTSIDE_PACKAGE);
  EXPECT_EQ(out.error().message(),
            "Package tarball is invalid: File list names a file outside the package: " + fs::canonical(outside).string());
  // `expect_failure` would not fit here, since `tmp()` is not empty. The exact list shows two
  // things: the temporary folder is gone, and the cleanup spared the file beside it.
  EXPECT_EQ(names_in(tmp()), std::vector<std::string>{"outside.txt"});
}

TEST_F(Tarball, PayloadInWhatTheHomeKeepsForItselfIsRefused) {
  for (const std::string path : {"installed/tolvane-a-x86_64-unknown-linux-gnu/files", "config/tolvane-core/config.json",
                                 "tmp/x", "cache/x", "logs/x", "locked", "bin/../locked"}) {
    const fs::path t = tarball("r.tar.gz", std::string(BASE_ARGS) + " --file bin/tolvane-foo=x --file '" + path + "=y'");
    // The message shows the path with its dots resolved: `bin/../locked` is reported as `locked`,
    // so a detour through another folder does not hide a reserved name.
    const std::string shown = path == "bin/../locked" ? "locked" : path;
    expect_failure(t, package_impl_error::RESERVED_PATH,
                   "Package tarball is invalid: File list names a path that the home directory keeps for itself: " +
                       shown);
  }
  // Names that only begin like those are the package's own.
  auto fine = unpack_package_tarball(
      tarball("ok.tar.gz", std::string(BASE_ARGS) + " --file share/installed/x=x --file lockedx=y --file bin/tmp=z"));
  // In `share/installed/x` and `bin/tmp` a reserved word stands below the top level, and `lockedx`
  // is merely longer than one: the match is on whole path components counted from the root.
  EXPECT_TRUE(fine) << fine.error().debug();
}

TEST_F(Tarball, HostileEntriesAreNotCreated) {
  const fs::path outside = dir_ / "outside.txt";
  auto unpacked = unpack_package_tarball(
      tarball("h.tar.gz", std::string(BASE_ARGS) + " --break device --break fifo --break setuid --break entry_dotdot"));
  // Such entries are passed over and the rest of the package still unpacks, unlike the links in
  // `BrokenTarballs`, which fail the whole archive.
  ASSERT_TRUE(unpacked) << unpacked.error().debug();
  const fs::path data = package_data_dir(*unpacked);
  // `symlink_status` does not follow links, so even a dangling link under this name would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "dev")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "fifo")));
  // `mode_of` keeps the bits of 07777, so a setuid bit left on the file would read 04755 here.
  EXPECT_EQ(mode_of(data / "bin/tolvane-foo"), 0755u);
  EXPECT_FALSE(fs::exists(tmp() / (std::string(ROOT) + "-escape.txt")));
  EXPECT_FALSE(fs::exists(dir_ / (std::string(ROOT) + "-escape.txt")));
}

TEST_F(Tarball, OpenAndTemporaryFolderFailures) {
  auto missing = unpack_package_tarball(dir_ / "no-such.tar.gz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant(), package_impl_error::PACKAGE_TARBALL_OPEN);
  EXPECT_EQ(missing.error().message(), "Could not open package tarball");
  EXPECT_EQ(missing.error().cause()->os_errno(), ENOENT);

  const fs::path t = tarball("ok.tar.gz", BASE_ARGS);
  testing::write_file(dir_ / "home-file", "");
  // A regular file as the home makes creating `tmp` below it fail with ENOTDIR, which is 20 on
  // Linux. The tarball itself is fine, so the temporary folder is the only thing that can fail.
  // The guard undoes its settings in reverse order, so setting the variable twice still ends at
  // the value from before the test.
  env_.set("TOLVANE_HOME", (dir_ / "home-file").string());
  auto no_tmp = unpack_package_tarball(t);
  ASSERT_FALSE(no_tmp);
  EXPECT_EQ(no_tmp.error().variant(), package_impl_error::PACKAGE_TEMPDIR);
  EXPECT_EQ(no_tmp.error().message(), "Could not create temporary directory for tarball extraction");
  EXPECT_EQ(no_tmp.error().cause()->message(),
            "Not a directory (os error 20) at path \"" + (dir_ / "home-file/tmp").string() + "\"");
}

TEST_F(Tarball, UnknownPlatformStillUnpacks) {
  auto unpacked =
      unpack_package_tarball(tarball("p.tar.gz", std::string(BASE_ARGS) + " --platform x86_64-unknown-plan9"));
  ASSERT_TRUE(unpacked) << unpacked.error().debug();
  // The manifest's platform is kept as plain text and need not be one that `parse_platform` knows.
  EXPECT_EQ(unpacked->manifest.platform, "x86_64-unknown-plan9");
}

TEST(RootFolderName, UsesTheCanonicalVersion) {
  Manifest m;
  m.name = "tolvane-foo";
  m.version = "1.2.3-rc.1+b5";
  m.platform = "x86_64-unknown-linux-gnu";
  EXPECT_EQ(package_root_folder_name(m).value(), "tolvane-foo-x86_64-unknown-linux-gnu-1.2.3-rc.1+b5");
  m.version = "1.2";
  // A semantic version needs three numbers, so `1.2` gives no folder name, while the pre-release
  // and build parts above are carried over unchanged.
  EXPECT_FALSE(package_root_folder_name(m));
}

}  // namespace
}  // namespace tolvane::package
