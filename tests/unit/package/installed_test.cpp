/*
 * Runs the package store against a scratch home: tarballs are made, unpacked, committed, opened
 * and removed, and the tests then look at the payload, the manifest and the lists on disk. An
 * installed package is a folder under installed holding its manifest and its files list; a
 * files.pending beside them marks a commit that did not finish. Some tests edit those lists by
 * hand to set up states that an install would not leave. Whether calls share one StoreRun or each
 * has its own matters, because a run keeps what it has learned about which package owns which
 * file.
 */
#include "package/installed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "package/commit.h"
#include "package/errors.h"
#include "package/operations.h"
#include "package/removal.h"
#include "package/store_run.h"
#include "support.h"

namespace tolvane::package {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// Forms the end of each package folder's name. names() asks for the platform the tests run on
// unless it is given one, so tests that expect packages from it need that platform to be this one.
constexpr const char* PLATFORM = "x86_64-unknown-linux-gnu";

class Installed : public testing::ScratchTest {
 protected:
  platform::Platform current() { return platform::parse_platform(PLATFORM).value(); }
  // For the default name this is installed/tolvane-foo-x86_64-unknown-linux-gnu under the home.
  fs::path package_dir(const std::string& name = "tolvane-foo") {
    return home() / "installed" / (name + "-" + PLATFORM);
  }

  // Each of these stands for a command's run of its own, which reads the
  // store anew: a list edited by hand writes no new generation.

  // Unpacks and installs a tarball made with `args`.
  base::Status install(StoreRun& run, const std::string& file_name, const std::string& args) {
    // The unpacked package lives until the return, so its temporary files are there for the whole
    // commit. A tarball that fails to unpack gives back that error, and the store is not asked to
    // install anything.
    auto unpacked = unpack_package_tarball(tarball(file_name, args));
    if (!unpacked) return base::fail(unpacked.error());
    return install_unpacked_package(run, *unpacked);
  }
  base::Status install(const std::string& file_name, const std::string& args) {
    StoreRun run;
    return install(run, file_name, args);
  }
  base::Result<InstalledPackage> open(const std::string& name) {
    StoreRun run;
    return open_installed_package(run, name, current());
  }
  // Only reading the manifest may fail here: the package itself has to open, as value() is taken
  // without a check.
  base::Result<Manifest> manifest(const std::string& name) {
    StoreRun run;
    return read_installed_manifest(run, open_installed_package(run, name, current()).value());
  }
  // Opens and removes through the same run, so that what the run knows about owners has to follow
  // the removal.
  base::Status remove(StoreRun& run, const std::string& name) {
    return remove_installed_package(run, open_installed_package(run, name, current()).value());
  }
  base::Status remove(const std::string& name) {
    StoreRun run;
    return remove(run, name);
  }
  std::vector<std::string> names(const platform::Platform& platform = platform::current_platform()) {
    StoreRun run;
    return installed_package_names_for_platform(run, platform).value();
  }
};

TEST_F(Installed, InstallWritesPayloadManifestAndList) {
  // Each --file is a path, its content and, after a colon, its mode. The comma in the second path
  // is there to force quoting in the list.
  ASSERT_TRUE(install("v1.tar.gz",
                      "--name tolvane-foo --version 1.0.0 --file 'bin/tolvane-foo=#!/bin/sh:755' "
                      "--file 'share/tolvane-foo/doc/a,b.txt=doc:600' --description Foo"));
  EXPECT_EQ(read_file(home() / "bin/tolvane-foo"), "#!/bin/sh");
  EXPECT_EQ(mode_of(home() / "bin/tolvane-foo"), 0755u);
  EXPECT_EQ(mode_of(home() / "share/tolvane-foo/doc/a,b.txt"), 0600u);
  const std::string manifest = read_file(package_dir() / "manifest.json");
  EXPECT_NE(manifest.find("\"description\": \"Foo\""), std::string::npos);
  const std::string list = read_file(package_dir() / "files");
  // The manifest comes first and needs no climbing, as it lies beside the list. Payload paths go
  // up two levels to the home, and the one with a comma is quoted.
  EXPECT_TRUE(list.starts_with("Filepath,Checksum\nmanifest.json,")) << list;
  EXPECT_NE(list.find("\n../../bin/tolvane-foo,"), std::string::npos) << list;
  EXPECT_NE(list.find("\n\"../../share/tolvane-foo/doc/a,b.txt\","), std::string::npos) << list;
  // No staged file is left anywhere.
  EXPECT_EQ(names_in(home() / "bin"), std::vector<std::string>{"tolvane-foo"});
  EXPECT_EQ(names_in(package_dir()), (std::vector<std::string>{"files", "manifest.json"}));

  StoreRun run;
  auto opened = open_installed_package(run, "tolvane-foo", current());
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(opened->name, "tolvane-foo");
  EXPECT_FALSE(opened->unfinished);
  // The manifest and the two payload files. The entry at index 1 is the executable, with its path
  // resolved because the file exists.
  ASSERT_EQ(opened->files.size(), 3u);
  EXPECT_EQ(opened->files[1].filepath, fs::canonical(home() / "bin/tolvane-foo"));
  EXPECT_EQ(read_installed_manifest(run, *opened)->description, "Foo");
  EXPECT_EQ(names(), std::vector<std::string>{"tolvane-foo"});
}

TEST_F(Installed, NoSpecialModeBitsAreInstalled) {
  // The executable's ordinary permissions must survive while the special bit is dropped.
  ASSERT_TRUE(install("s.tar.gz", "--name tolvane-foo --version 1.0.0 --break setuid"));
  EXPECT_EQ(mode_of(home() / "bin/tolvane-foo"), 0755u);
}

TEST_F(Installed, ReplacingKeepsNothingOnlyTheOldListNamed) {
  // Version 2.0.0 shares bin/tolvane-foo with this one and leaves out lib/old. The shared file
  // must be overwritten and kept, and only lib/old is stale.
  ASSERT_TRUE(install("v1.tar.gz", "--name tolvane-foo --version 1.0.0 --file bin/tolvane-foo=v1 --file lib/old=old"));
  ASSERT_TRUE(install("v2.tar.gz", "--name tolvane-foo --version 2.0.0 --file bin/tolvane-foo=v2 --file lib/new=new"));
  EXPECT_EQ(read_file(home() / "bin/tolvane-foo"), "v2");
  EXPECT_FALSE(fs::exists(home() / "lib/old"));
  EXPECT_EQ(read_file(home() / "lib/new"), "new");
  EXPECT_EQ(manifest("tolvane-foo")->version, "2.0.0");
  // The trash folder of the stale files is gone again.
  EXPECT_TRUE(names_in(home() / "tmp").empty());
}

TEST_F(Installed, ReplacingThroughALinkedHomeKeepsTheNewFiles) {
  // The old list holds resolved paths; the new files must not be taken
  // for stale ones because the home was given through a link.
  fs::create_symlink(home(), dir_ / "home-link");
  env_.set("TOLVANE_HOME", (dir_ / "home-link").string());
  ASSERT_TRUE(install("v1.tar.gz", "--name tolvane-foo --version 1.0.0 --file bin/tolvane-foo=v1"));
  // Only this second install has an old list to compare with. If its destinations were compared by
  // their unresolved text, bin/tolvane-foo would look stale and the new file would be removed.
  ASSERT_TRUE(install("v2.tar.gz", "--name tolvane-foo --version 2.0.0 --file bin/tolvane-foo=v2"));
  EXPECT_EQ(read_file(home() / "bin/tolvane-foo"), "v2");
  EXPECT_EQ(names_in(package_dir()), (std::vector<std::string>{"files", "manifest.json"}));
}

TEST_F(Installed, AFailingReplacementLeavesTheOldPackageWhole) {
  ASSERT_TRUE(install("v1.tar.gz", "--name tolvane-foo --version 1.0.0 --file bin/tolvane-foo=v1"));
  const std::string list = read_file(package_dir() / "files");
  // A folder where the new package wants a file: staging fails, nothing
  // of the old installation has changed.
  fs::create_directories(home() / "lib/blocked");
  write_file(home() / "lib/blocked/keep", "x");
  auto failed = install("v2.tar.gz", "--name tolvane-foo --version 2.0.0 --file bin/tolvane-foo=v2 --file lib/blocked=f");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant(), package_impl_error::IO);
  EXPECT_EQ(read_file(home() / "bin/tolvane-foo"), "v1");
  EXPECT_EQ(read_file(package_dir() / "files"), list);
  // The executable is named before the blocked path, so a staged copy of it may already have been
  // in bin when staging failed; none may remain.
  EXPECT_EQ(names_in(home() / "bin"), std::vector<std::string>{"tolvane-foo"});
  EXPECT_EQ(names_in(package_dir()), (std::vector<std::string>{"files", "manifest.json"}));
}

TEST_F(Installed, APackagesCommitEndsAsCommittingThemOneAfterAnotherWould) {
  std::vector<UnpackedPackage> unpacked;
  for (const auto& [file, args] : std::vector<std::pair<std::string, std::string>>{
           {"foo1.tar.gz", "--name tolvane-foo --version 1.0.0 --file bin/tolvane-foo=v1 --file lib/foo-old=old"},
           {"bar.tar.gz", "--name tolvane-bar --version 1.0.0 --file bin/tolvane-bar=bar"},
           // The same package again: its second commit replaces the first
           // (and does not wait for its own lock).
           {"foo2.tar.gz", "--name tolvane-foo --version 2.0.0 --file bin/tolvane-foo=v2"},
           // Staging fails: a folder where it wants a file.
           {"baz.tar.gz", "--name tolvane-baz --version 1.0.0 --file bin/tolvane-baz=baz --file lib/blocked=f"},
           {"qux.tar.gz", "--name tolvane-qux --version 1.0.0 --file bin/tolvane-qux=qux"},
       }) {
    unpacked.push_back(unpack_package_tarball(tarball(file, args)).value());
  }
  // Made only after unpacking, as it is meant to get in the way of the commit, not of the
  // tarballs.
  fs::create_directories(home() / "lib/blocked");
  // Pointers are taken once the vector is complete; a later push_back could move the packages and
  // leave the pointers dangling.
  std::vector<UnpackedPackage*> packages;
  for (auto& u : unpacked) packages.push_back(&u);

  StoreRun run;
  auto done = install_unpacked_packages(run, packages);
  ASSERT_FALSE(done);
  // Counted from zero: foo1, bar and foo2 are 0, 1 and 2, so baz is 3. What came before it stays
  // committed, and qux after it is not tried.
  EXPECT_EQ(done.error().index, 3u);
  EXPECT_EQ(done.error().error.variant(), package_impl_error::IO);
  EXPECT_EQ(read_file(home() / "bin/tolvane-foo"), "v2");
  // Listed by the first tolvane-foo alone, so the second one's commit, two places later in the
  // same call, had to treat it as stale.
  EXPECT_FALSE(fs::exists(home() / "lib/foo-old"));
  EXPECT_EQ(manifest("tolvane-foo")->version, "2.0.0");
  EXPECT_EQ(read_file(home() / "bin/tolvane-bar"), "bar");
  // Neither the failing package nor the one after it left anything.
  EXPECT_EQ(names_in(home() / "bin"), (std::vector<std::string>{"tolvane-bar", "tolvane-foo"}));
  // The generation file lies beside the package folders. There is no folder for tolvane-baz or
  // tolvane-qux.
  EXPECT_EQ(names_in(home() / "installed"),
            (std::vector<std::string>{"generation", std::string("tolvane-bar-") + PLATFORM,
                                      std::string("tolvane-foo-") + PLATFORM}));
  EXPECT_EQ(names_in(package_dir()), (std::vector<std::string>{"files", "manifest.json"}));
}

TEST_F(Installed, TwoSpellingsOfOnePlatformInOneCommitDoNotWaitForTheirOwnLock) {
  // Both spellings name one package folder, so one lock: the commit must be
  // cut between them, or the second would wait for the first forever.
  ASSERT_EQ(platform::fmt_platform(platform::parse_platform(std::string(PLATFORM) + "asan").value()), PLATFORM);
  std::vector<UnpackedPackage> unpacked;
  unpacked.push_back(
      unpack_package_tarball(tarball("v1.tar.gz", "--name tolvane-foo --version 1.0.0 --file bin/tolvane-foo=v1"))
          .value());
  // The manifest spells the platform with the suffix, yet it formats to the same text, so
  // comparing the raw spellings would miss that both packages share a folder.
  unpacked.push_back(unpack_package_tarball(tarball("v2.tar.gz", std::string("--name tolvane-foo --version 2.0.0 "
                                                                             "--file bin/tolvane-foo=v2 --platform ") +
                                                                     PLATFORM + "asan"))
                         .value());
  std::vector<UnpackedPackage*> packages{&unpacked[0], &unpacked[1]};
  StoreRun run;
  // Coming back at all is half of the check; the content below shows that the second package was
  // committed last.
  ASSERT_TRUE(install_unpacked_packages(run, packages));
  EXPECT_EQ(read_file(home() / "bin/tolvane-foo"), "v2");
}

TEST_F(Installed, ABatchHoldsItsPackagesUntilTheyAreManyOrTheirUnpackedFilesAreLarge) {
  // Builds what a download would hand over, without a registry: the resolved name and platform,
  // the name as the text asked for, and the unpacked tarball.
  auto fetched = [&](const std::string& file, const std::string& name, const std::string& args) {
    registry::ResolvedPackage resolved;
    resolved.name = name;
    resolved.platform = current();
    return FetchedPackage{std::move(resolved), name, unpack_package_tarball(tarball(file, args)).value()};
  };
  fs::create_directories(home() / "tmp");
  StoreRun run;
  InstallBatch batch(run, "Failed to install");
  FetchedPackage foo = fetched("foo.tar.gz", "tolvane-foo", "--name tolvane-foo --version 1.0.0 --file bin/tolvane-foo=f");
  batch.add(std::move(foo));
  // A package already waiting has to be committed before another of the same name is added. One of
  // a different name may still join, as the batch is far from full.
  EXPECT_TRUE(batch.must_commit_before("tolvane-foo"));
  EXPECT_FALSE(batch.must_commit_before("tolvane-big"));
  ASSERT_TRUE(batch.commit());
  EXPECT_EQ(read_file(home() / "bin/tolvane-foo"), "f");
  // A commit empties the batch, so the name is free again.
  EXPECT_FALSE(batch.must_commit_before("tolvane-foo"));

  // Unpacked files of the bound's size fill it: the size the verification
  // found is what counts (a copy of a small package, said to be that big).
  FetchedPackage small = fetched("big.tar.gz", "tolvane-big", "--name tolvane-big --version 1.0.0 --file bin/tolvane-big=b");
  // The package built below takes over a temporary folder of its own, so the files are copied
  // instead of sharing the folder that small still owns.
  auto copy = base::TempDir::create_in(home() / "tmp").value();
  fs::copy(small.unpacked.temp_dir(), copy.path(), fs::copy_options::recursive);
  std::vector<FileListEntry> copied = small.unpacked.files;
  for (auto& file : copied) {
    // The listed paths point into the first folder. Each is made relative to it and joined to the
    // copy's, so bin/tolvane-big is looked for where the copied file really is.
    file.filepath = ListedPath(copy.path() / fs::path(file.filepath).lexically_relative(small.unpacked.temp_dir()));
  }
  // The stated size equals the bound exactly, and that is enough: the batch then asks for a commit
  // even before a package of another name.
  batch.add(FetchedPackage{small.resolved, small.text,
                           UnpackedPackage(small.unpacked.manifest, std::move(copied), std::move(copy),
                                           small.unpacked.root_name(), InstallBatch::MAX_WAITING_BYTES,
                                           small.unpacked.manifest_entry(), false)});
  EXPECT_TRUE(batch.must_commit_before("tolvane-other"));
  ASSERT_TRUE(batch.commit());

  // So do as many packages as it may hold, small as they are: a commit
  // holds a descriptor for each.
  InstallBatch two(run, "Failed to install", 2);
  two.add(fetched("a.tar.gz", "tolvane-a", "--name tolvane-a --version 1.0.0 --file bin/tolvane-a=a"));
  // One of two places is taken, so there is still room; after the second package the batch is full
  // for any newcomer.
  EXPECT_FALSE(two.must_commit_before("tolvane-c"));
  two.add(fetched("b.tar.gz", "tolvane-b", "--name tolvane-b --version 1.0.0 --file bin/tolvane-b=b"));
  EXPECT_TRUE(two.must_commit_before("tolvane-c"));
  ASSERT_TRUE(two.commit());
  EXPECT_EQ(read_file(home() / "bin/tolvane-a") + read_file(home() / "bin/tolvane-b"), "ab");
  EXPECT_FALSE(two.must_commit_before("tolvane-c"));
}

TEST_F(Installed, AFileOfAnotherPackageIsNeverReplacedNorRemoved) {
  // From here on tolvane-a owns share/common, by naming it in its list.
  ASSERT_TRUE(install("a.tar.gz", "--name tolvane-a --version 1.0.0 --file bin/tolvane-a=a --file share/common=a"));
  // B wants A's file: refused before anything of B exists.
  auto refused = install("b.tar.gz", "--name tolvane-b --version 1.0.0 --file bin/tolvane-b=b --file share/common=b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant(), package_impl_error::FILE_OF_ANOTHER_PACKAGE);
  // The message holds the resolved home, so the expected text is built from the canonical path.
  EXPECT_EQ(refused.error().message(), fs::canonical(home()).string() +
                                           "/share/common is a file of the installed package tolvane-a; a package "
                                           "may only replace its own files");
  EXPECT_EQ(read_file(home() / "share/common"), "a");
  EXPECT_FALSE(fs::exists(home() / "bin/tolvane-b"));
  EXPECT_FALSE(fs::exists(package_dir("tolvane-b")));

  // B installed without it, its list then naming it too (as a home from
  // before packages were kept apart may have it): neither A's upgrade that
  // drops the file nor B's removal takes it while the other lists it.
  ASSERT_TRUE(install("b2.tar.gz", "--name tolvane-b --version 1.0.0 --file bin/tolvane-b=b"));
  // The row is added as text, climbing from the package's folder to the home. Its checksum x
  // matches nothing, which does not matter, as installing and removing go by the path.
  write_file(package_dir("tolvane-b") / "files",
             read_file(package_dir("tolvane-b") / "files") + "../../share/common,x\n");
  // Version 2.0.0 no longer lists share/common, so it is stale for tolvane-a, but tolvane-b's
  // edited list still names it and that keeps it.
  ASSERT_TRUE(install("a2.tar.gz", "--name tolvane-a --version 2.0.0 --file bin/tolvane-a=a2"));
  EXPECT_EQ(read_file(home() / "share/common"), "a");
  ASSERT_TRUE(install("a3.tar.gz", "--name tolvane-a --version 3.0.0 --file bin/tolvane-a=a3 --file share/c2=x"));
  // The upgrade dropped the path from this list, so it is put back by hand to have both packages
  // name it when tolvane-b goes.
  write_file(package_dir("tolvane-a") / "files",
             read_file(package_dir("tolvane-a") / "files") + "../../share/common,x\n");
  ASSERT_TRUE(remove("tolvane-b"));
  EXPECT_EQ(read_file(home() / "share/common"), "a");
  EXPECT_FALSE(fs::exists(home() / "bin/tolvane-b"));
  // No other list names the file any more, so this removal takes it.
  ASSERT_TRUE(remove("tolvane-a"));
  EXPECT_FALSE(fs::exists(home() / "share/common"));
}

// The core's places are the core package's even where no list names them
// (a home laid out by the build's install): another package is refused
// there, and only there.
TEST_F(Installed, TheCoresPlacesAreTheCorePackagesWithoutAList) {
  struct Case {
    const char* path;
    bool refused;
  };
  int n = 0;
  // The refused paths are bin/tolvane itself and files below lib/tolvane and share/tolvane-core.
  // The allowed ones merely begin with the same letters, so a plain prefix comparison would
  // wrongly refuse lib/tolvanex.
  for (const Case& c : {Case{"bin/tolvane", true}, Case{"lib/tolvane/libtolvane-x.so", true},
                        Case{"share/tolvane-core/licenses.json", true}, Case{"lib/tolvane-foo/x", false},
                        Case{"share/tolvane-corex/x", false}, Case{"lib/tolvanex", false}}) {
    SCOPED_TRACE(c.path);
    auto done = install("c" + std::to_string(++n) + ".tar.gz",
                        std::string("--name tolvane-foo --version 1.0.0 --file bin/tolvane-foo=foo --file ") + c.path +
                            "=x");
    if (!c.refused) {
      EXPECT_TRUE(done) << done.error().message();
      EXPECT_EQ(read_file(home() / c.path), "x");
      // Removed again so that the next case starts as a first install and not as an upgrade.
      ASSERT_TRUE(remove("tolvane-foo"));
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().variant(), package_impl_error::FILE_OF_THE_CORE);
    EXPECT_EQ(done.error().message(), (fs::canonical(home()) / c.path).string() +
                                          " belongs to the core package tolvane, which only self-upgrade changes");
    EXPECT_FALSE(fs::exists(home() / c.path));
    EXPECT_FALSE(fs::exists(package_dir()));
  }
  // The same place is open to the package named tolvane, which owns it.
  ASSERT_TRUE(install("core.tar.gz", "--name tolvane --version 1.0.0 --file bin/tolvane=core"));
  EXPECT_EQ(read_file(home() / "bin/tolvane"), "core");
}

TEST_F(Installed, AnUnfinishedCommitIsFinishedByTheNextInstall) {
  ASSERT_TRUE(install("v1.tar.gz", "--name tolvane-foo --version 1.0.0 --file bin/tolvane-foo=v1 --file lib/old=old"));
  EXPECT_FALSE(open("tolvane-foo")->unfinished);
  // What a kill after the first renames of a 2.0.0 leaves: its files in
  // place, the old list, and the list of the unfinished commit.
  write_file(home() / "lib/half", "half");
  // The pending list names a file that no other list knows, and the executable, which 3.0.0 will
  // bring again.
  write_file(package_dir() / "files.pending",
             "Filepath,Checksum\n../../lib/half,x\n../../bin/tolvane-foo,x\n");
  EXPECT_TRUE(open("tolvane-foo")->unfinished);
  ASSERT_TRUE(install("v3.tar.gz", "--name tolvane-foo --version 3.0.0 --file bin/tolvane-foo=v3"));
  // Known only from files.pending, while lib/old is known only from the old list. Stale files are
  // thus gathered from both, less what the new package installs.
  EXPECT_FALSE(fs::exists(home() / "lib/half"));
  EXPECT_FALSE(fs::exists(home() / "lib/old"));
  EXPECT_EQ(names_in(package_dir()), (std::vector<std::string>{"files", "manifest.json"}));
  EXPECT_FALSE(open("tolvane-foo")->unfinished);

  // Removal takes what an unfinished commit names as well.
  write_file(home() / "lib/half", "half");
  write_file(package_dir() / "files.pending", "Filepath,Checksum\n../../lib/half,x\n");
  ASSERT_TRUE(remove("tolvane-foo"));
  EXPECT_FALSE(fs::exists(home() / "lib/half"));
  EXPECT_FALSE(fs::exists(package_dir()));
}

// Runs `change` in a child process, as another run of the program would.
int in_another_process(const std::function<bool()>& change) {
  const pid_t pid = ::fork();
  // Leaves without running the destructors and exit handlers the child inherited, which belong to
  // the parent.
  if (pid == 0) ::_exit(change() ? 0 : 1);
  // Starts as a value that no successful exit gives, so a failed wait does not pass for success.
  int status = -1;
  ::waitpid(pid, &status, 0);
  // The raw wait status: it is 0 only if the child exited normally and change returned true, which
  // is why callers compare it with 0.
  return status;
}

TEST_F(Installed, ARunKeepsWhoOwnsWhatCurrentWithItsOwnChangesAndThoseOfOtherProcesses) {
  // One run for the whole test. What it learned about owners early on must not be used once it is
  // out of date.
  StoreRun run;
  // The semicolon ends the searched text, so a longer name that merely starts with the owner's
  // does not match.
  auto owner_refused = [&](const base::Status& status, const std::string& owner) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().variant(), package_impl_error::FILE_OF_ANOTHER_PACKAGE);
    EXPECT_NE(status.error().message().find("installed package " + owner + ";"), std::string::npos)
        << status.error().message();
  };
  // This run's own install and removal.
  ASSERT_TRUE(install(run, "a.tar.gz", "--name tolvane-a --version 1.0.0 --file bin/tolvane-a=a --file share/a=a"));
  owner_refused(install(run, "b.tar.gz", "--name tolvane-b --version 1.0.0 --file bin/tolvane-b=b --file share/a=b"),
                "tolvane-a");
  // share/e is owned, given up by the removal and then taken by tolvane-f, all in one run; an
  // owner remembered past the removal would refuse the last install.
  ASSERT_TRUE(install(run, "e.tar.gz", "--name tolvane-e --version 1.0.0 --file bin/tolvane-e=e --file share/e=e"));
  ASSERT_TRUE(remove(run, "tolvane-e"));
  ASSERT_TRUE(install(run, "f.tar.gz", "--name tolvane-f --version 1.0.0 --file bin/tolvane-f=f --file share/e=f"));

  // Another process installs C and removes A meanwhile: this run sees both.
  auto c = unpack_package_tarball(
      tarball("c.tar.gz", "--name tolvane-c --version 1.0.0 --file bin/tolvane-c=c --file share/c=c"));
  ASSERT_TRUE(c);
  // The child installs through a StoreRun of its own, so nothing it learns reaches this process's
  // memory: the run here can find out only from the store on disk.
  ASSERT_EQ(in_another_process([&] {
              StoreRun other;
              return install_unpacked_package(other, *c).has_value();
            }),
            0);
  owner_refused(install(run, "d.tar.gz", "--name tolvane-d --version 1.0.0 --file bin/tolvane-d=d --file share/c=d"),
                "tolvane-c");
  ASSERT_EQ(in_another_process([&] { return remove("tolvane-a").has_value(); }), 0);
  // The same run refused tolvane-b this file earlier. With tolvane-a removed by the other process,
  // it must now allow it.
  ASSERT_TRUE(install(run, "b2.tar.gz", "--name tolvane-b --version 1.0.0 --file bin/tolvane-b=b --file share/a=b"));
  EXPECT_EQ(read_file(home() / "share/a"), "b");
}

TEST_F(Installed, ASymbolicLinkAtTheDestinationIsReplacedNotFollowed) {
  // Lies outside the home; writing through the link would change it.
  write_file(dir_ / "victim", "victim");
  fs::create_directories(home() / "bin");
  fs::create_symlink(dir_ / "victim", home() / "bin/tolvane-foo");
  ASSERT_TRUE(install("v1.tar.gz", "--name tolvane-foo --version 1.0.0 --file bin/tolvane-foo=v1"));
  EXPECT_FALSE(fs::is_symlink(home() / "bin/tolvane-foo"));
  EXPECT_EQ(read_file(home() / "bin/tolvane-foo"), "v1");
  EXPECT_EQ(read_file(dir_ / "victim"), "victim");
}

TEST_F(Installed, InstallRefusals) {
  // The payload itself is sound and only the list lacks the manifest. The refusal comes before any
  // payload file or package folder is made.
  auto unlisted = install("m.tar.gz", "--name tolvane-foo --version 1.0.0 --file bin/x=x --break manifest_not_listed");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().variant(), package_impl_error::MANIFEST_NOT_IN_FILE_LIST);
  EXPECT_EQ(unlisted.error().message(), "Package manifest not present in package file list");
  EXPECT_FALSE(fs::exists(home() / "bin/x"));
  EXPECT_FALSE(fs::exists(package_dir()));

  // The platform is read from the manifest, and the parser's own error is kept as the cause.
  auto platform = install("p.tar.gz", "--name tolvane-foo --version 1.0.0 --platform x86_64-unknown-plan9");
  ASSERT_FALSE(platform);
  EXPECT_EQ(platform.error().variant(), package_impl_error::PARSE_PLATFORM_IN_MANIFEST);
  EXPECT_EQ(platform.error().message(), "Could not parse platform in package manifest");
  EXPECT_EQ(platform.error().cause()->variant(), "ParsePlatformError");
  EXPECT_TRUE(names().empty());
}

TEST_F(Installed, OpenFailures) {
  auto none = open("tolvane-foo");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().variant(), installed_package_error::PACKAGE_NOT_INSTALLED);
  EXPECT_EQ(none.error().message(), "Package is not installed");

  // The header has one column and the record two, so the list exists but cannot be read. That is
  // reported differently from a package that is not installed.
  write_file(package_dir() / "files", "Filepath\na,b\n");
  auto bad = open("tolvane-foo");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().variant(), installed_package_error::FILE_LIST);
  EXPECT_EQ(bad.error().message(), "Error during serialization/deserialization of file list");

  // An empty list is valid, so the package now opens, with no files, and the failure moves on to
  // the missing manifest.
  write_file(package_dir() / "files", "");
  auto no_manifest = manifest("tolvane-foo");
  ASSERT_FALSE(no_manifest);
  EXPECT_EQ(no_manifest.error().variant(), installed_package_error::MANIFEST);
  EXPECT_EQ(no_manifest.error().message(), "Could not read package manifest");
  EXPECT_EQ(no_manifest.error().cause()->message(), "Failed to open manifest file");
}

TEST_F(Installed, RemoveTakesListedFilesListAndFolder) {
  ASSERT_TRUE(install("v1.tar.gz", "--name tolvane-foo --version 1.0.0 --file bin/tolvane-foo=v1 --file lib/a=a"));
  fs::remove(home() / "lib/a");  // deleted by hand: a warning, not an error
  ASSERT_TRUE(remove("tolvane-foo"));
  EXPECT_FALSE(fs::exists(home() / "bin/tolvane-foo"));
  EXPECT_FALSE(fs::exists(package_dir()));
  EXPECT_TRUE(fs::exists(home() / "lib"));  // emptied payload folders stay
  // The trash folder that the removal used is gone as well.
  EXPECT_TRUE(names_in(home() / "tmp").empty());
  EXPECT_TRUE(names().empty());
}

TEST_F(Installed, RemoveNeverLeavesTheHomeNorTakesFolders) {
  ASSERT_TRUE(install("v1.tar.gz", "--name tolvane-foo --version 1.0.0 --file bin/tolvane-foo=v1"));
  write_file(dir_ / "outside", "outside");
  write_file(dir_ / "target", "target");
  fs::create_directories(home() / "share/folder");
  fs::create_symlink(dir_ / "target", home() / "bin/link");
  // Not in the list, so it must survive, and its folder with it.
  write_file(package_dir() / "extra", "kept");
  std::string list = read_file(package_dir() / "files");
  // Four rows a removal must handle with care: an absolute path outside the home, a folder, a link
  // to a file outside, and a relative path that climbs one level above the home.
  list += (dir_ / "outside").string() + ",x\n../../share/folder,x\n../../bin/link,x\n../../../outside,x\n";
  write_file(package_dir() / "files", list);

  ASSERT_TRUE(remove("tolvane-foo"));
  EXPECT_EQ(read_file(dir_ / "outside"), "outside");
  EXPECT_TRUE(fs::is_directory(home() / "share/folder"));
  // Asks about the link itself. A plain exists() follows it, and would also answer false if the
  // link stayed and its target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home() / "bin/link")));
  EXPECT_EQ(read_file(dir_ / "target"), "target");
  // Something else in the folder: it stays, the list is gone.
  EXPECT_EQ(names_in(package_dir()), std::vector<std::string>{"extra"});
  EXPECT_TRUE(names().empty());
}

TEST_F(Installed, RemoveOnAnotherFileSystemThanTheHomesTmp) {
  struct stat shm{};
  struct stat here{};
  // A rename cannot cross file systems, so the case needs two of them, told apart by their device
  // numbers.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system";
  }
  // An array and not a literal, because mkdtemp writes the chosen name into it.
  char tmpl[] = "/dev/shm/tolvane-trash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // Each in a run of its own, whose lock file goes with it.
  ASSERT_TRUE(install("v1.tar.gz", "--name tolvane-foo --version 1.0.0 --file bin/tolvane-foo=v1"));
  fs::remove(home() / "tmp");  // made empty by the install's unpacking
  // With tmp leading to the other file system, files cannot simply be renamed from the home into a
  // trash folder there, and the removal must still succeed.
  fs::create_directory_symlink(tmpl, home() / "tmp");
  auto removed = remove("tolvane-foo");
  EXPECT_TRUE(removed) << removed.error().debug();
  EXPECT_FALSE(fs::exists(home() / "bin/tolvane-foo"));
  EXPECT_FALSE(fs::exists(package_dir()));
  EXPECT_TRUE(fs::is_empty(tmpl));
  // Lies outside the scratch folder, so it is removed here.
  fs::remove_all(tmpl);
}

TEST_F(Installed, EnumerationAnchorsTheNameAndNeedsAList) {
  EXPECT_TRUE(names().empty());  // no installed folder at all
  // Only tolvane-a and tolvane-d fit the platform asked for. The others have text after it, a
  // different platform, no name before it, or an X where a dash belongs, which a pattern with a
  // wildcard there would let through.
  for (const std::string folder :
       {"tolvane-a-x86_64-unknown-linux-gnu", "tolvane-b-x86_64-unknown-linux-gnu.old",
        "tolvane-c-x86_64-unknown-linux-musl", "tolvane-d-x86_64-unknown-linux-gnu", "x86_64-unknown-linux-gnu",
        "tolvane-e-x86_64Xunknown-linux-gnu"}) {
    // An empty list is enough for a package to count as installed.
    write_file(home() / "installed" / folder / "files", "");
  }
  fs::create_directories(home() / "installed/tolvane-f-x86_64-unknown-linux-gnu");  // interrupted: no list
  auto gnu = names();
  // Sorted first, so the check does not depend on the order in which the folders are found.
  std::sort(gnu.begin(), gnu.end());
  EXPECT_EQ(gnu, (std::vector<std::string>{"tolvane-a", "tolvane-d"}));
  EXPECT_EQ(names(platform::parse_platform("x86_64-unknown-linux-musl").value()), std::vector<std::string>{"tolvane-c"});
}

TEST_F(Installed, PathsFollowTheHome) {
  EXPECT_EQ(installed_package_dir("tolvane-foo", current()).value(), package_dir());
  EXPECT_EQ(installed_file_list_path("tolvane-foo", current()).value(), package_dir() / "files");
}

}  // namespace
}  // namespace tolvane::package
