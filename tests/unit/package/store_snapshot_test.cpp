#include "package/store_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "package/commit.h"
#include "package/installed.h"
#include "package/ownership.h"
#include "package/removal.h"
#include "package/store_run.h"
#include "support.h"

namespace tolvane::package {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr const char* PLATFORM = "x86_64-unknown-linux-gnu";

class Snapshot : public testing::ScratchTest {
 protected:
  platform::Platform current() { return platform::parse_platform(PLATFORM).value(); }
  fs::path resolved_home() { return fs::canonical(home()); }
  fs::path package_dir(const std::string& name) { return home() / "installed" / (name + "-" + PLATFORM); }

  base::Status install(StoreRun& run, const std::string& file_name, const std::string& args) {
    auto unpacked = unpack_package_tarball(tarball(file_name, args));
    if (!unpacked) return base::fail(unpacked.error());
    return install_unpacked_package(run, *unpacked);
  }
  // In a run of its own.
  base::Status install(const std::string& file_name, const std::string& args) {
    StoreRun run;
    return install(run, file_name, args);
  }
  // What the run's questions find of a package: its manifest's version,
  // or why it has none.
  static std::string installed_version(StoreRun& run, const std::string& name, const platform::Platform& platform) {
    auto installed = open_installed_package(run, name, platform);
    if (!installed) return installed.error().message();
    auto manifest = read_installed_manifest(run, *installed);
    return manifest ? manifest->version : manifest.error().message();
  }
};

// Everything a snapshot tells, folder by folder in name order.
std::string described(const StoreSnapshot& store) {
  std::map<std::string, const FolderRecord*> folders;
  for (const FolderRecord* folder : store.folders()) folders.emplace(folder->name, folder);
  std::ostringstream out;
  for (const auto& [name, folder] : folders) {
    out << name << "\n";
    for (const auto& [what, list] : {std::pair{"list", &folder->list}, std::pair{"pending", &folder->pending},
                                     std::pair{"removal", &folder->removal}}) {
      out << "  " << what << " " << static_cast<int>(list->state) << (list->error ? " error" : "") << "\n";
      for (const auto& entry : list->entries) {
        out << "    " << entry.filepath.native() << " " << entry.checksum.text() << "\n";
        EXPECT_TRUE(store.index().listed_by(entry.filepath.native(), name)) << entry.filepath.native();
      }
    }
    if (folder->list.present()) {
      const auto& manifest = store.manifest(*folder);
      out << "  manifest " << (manifest ? manifest->name + " " + manifest->version : "unreadable") << "\n";
    }
  }
  return out.str();
}

// A run keeps one snapshot through its changes and writes into it what each
// leaves: it must say what reading the store afresh says, or a later run
// of the same command decides on something that is not there.
TEST_F(Snapshot, WhatARunKeepsAfterItsChangesIsWhatAFreshReadGives) {
  StoreRun run;
  const std::shared_ptr<StoreSnapshot> kept = run.current_snapshot(resolved_home());
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    const std::shared_ptr<StoreSnapshot> now = run.current_snapshot(resolved_home());
    // The very snapshot the run began with: not one read again.
    EXPECT_EQ(now.get(), kept.get());
    EXPECT_EQ(described(*now), described(StoreSnapshot::read(resolved_home() / "installed")));
  };
  ASSERT_TRUE(install(run, "a1.tar.gz", "--name tolvane-a --version 1.0.0 --file bin/tolvane-a=a1 --file share/a/x=x "
                                   "--file share/a/y=y --file 'share/a/b,c \"d\".txt=z'"));
  check("first install");
  ASSERT_TRUE(install(run, "b1.tar.gz", "--name tolvane-b --version 1.0.0 --file bin/tolvane-b=b1 --file share/b=b"));
  check("second package");
  ASSERT_TRUE(install(run, "a2.tar.gz", "--name tolvane-a --version 2.0.0 --file bin/tolvane-a=a2 --file share/a/x=x2"));
  check("upgrade dropping files");
  // Refused in its plan: nothing changes, not even the generation.
  ASSERT_FALSE(install(run, "c1.tar.gz", "--name tolvane-c --version 1.0.0 --file bin/tolvane-c=c --file share/b=c"));
  check("refused install");
  // Staging fails on a folder where it wants a file: its pending list came
  // and went.
  fs::create_directories(home() / "share/blocked");
  ASSERT_FALSE(install(run, "a3.tar.gz", "--name tolvane-a --version 3.0.0 --file bin/tolvane-a=a3 --file share/blocked=f"));
  check("failed upgrade");
  // A stale file that cannot be removed stays named by the pending list.
  ASSERT_TRUE(install(run, "a4.tar.gz", "--name tolvane-a --version 4.0.0 --file bin/tolvane-a=a4 "
                                   "--file share/a/locked/f=f"));
  const fs::path locked = home() / "share/a/locked";
  // Root ignores the folder's mode: the file itself is made immutable.
  const std::string immutable = "chattr +i '" + (locked / "f").string() + "' 2>/dev/null";
  ::chmod(locked.c_str(), 0500);
  if (::geteuid() != 0 || std::system(immutable.c_str()) == 0) {
    ASSERT_TRUE(install(run, "a5.tar.gz", "--name tolvane-a --version 5.0.0 --file bin/tolvane-a=a5"));
    if (::geteuid() == 0) {
      ASSERT_EQ(std::system(("chattr -i '" + (locked / "f").string() + "'").c_str()), 0);
    }
    ::chmod(locked.c_str(), 0700);
    ASSERT_TRUE(fs::exists(package_dir("tolvane-a") / "files.pending"));
    check("stale file left");
  }
  ::chmod(locked.c_str(), 0700);
  ASSERT_TRUE(remove_package(run, "tolvane-b", current()));
  check("removal");
  ASSERT_TRUE(remove_package(run, "tolvane-a", current()));
  check("last removal");
}

// Runs `child` in a forked process that can wait for the parent: `go`
// tells it to go on from its `wait()`.
class Child {
 public:
  explicit Child(const std::function<void(const std::function<void()>& ready, const std::function<void()>& wait)>& child) {
    EXPECT_EQ(::pipe(to_parent_), 0);
    EXPECT_EQ(::pipe(to_child_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      char byte = 0;
      child([&] { (void)!::write(to_parent_[1], "r", 1); }, [&] { (void)!::read(to_child_[0], &byte, 1); });
      ::_exit(0);
    }
  }
  void wait_until_ready() {
    char byte = 0;
    ASSERT_EQ(::read(to_parent_[0], &byte, 1), 1);
  }
  void go() { ASSERT_EQ(::write(to_child_[1], "g", 1), 1); }
  int join() {
    int status = -1;
    ::waitpid(pid_, &status, 0);
    return status;
  }

 private:
  int to_parent_[2]{};
  int to_child_[2]{};
  pid_t pid_ = -1;
};

// A question asked while another run holds the store's lock reads what that
// run is in the middle of changing: it is never taken for current later,
// even when the store's generation, written before, stays the same.
TEST_F(Snapshot, AReadWhileAnotherRunHoldsTheStoreIsReadAgain) {
  ASSERT_TRUE(install("a1.tar.gz", "--name tolvane-a --version 1.0.0 --file bin/tolvane-a=a1"));
  StoreRun run;
  const fs::path manifest = package_dir("tolvane-a") / "manifest.json";
  Child holder([&](const std::function<void()>& ready, const std::function<void()>& wait) {
    const int store = ::open((home() / "installed").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::flock(store, LOCK_EX);
    ready();
    wait();
    std::string text = read_file(manifest);
    text.replace(text.find("1.0.0"), 5, "9.0.0");
    write_file(manifest, text);
  });
  holder.wait_until_ready();
  EXPECT_EQ(installed_version(run, "tolvane-a", current()), "1.0.0");
  // The moment: read while the other run held the lock.
  EXPECT_FALSE(run.current_snapshot(resolved_home())->under_lock());
  holder.go();
  ASSERT_EQ(holder.join(), 0);

  EXPECT_EQ(installed_version(run, "tolvane-a", current()), "9.0.0");
  EXPECT_TRUE(run.current_snapshot(resolved_home())->under_lock());
}

// Another process's change, with its new generation, is seen by the next
// question of a run that kept its snapshot.
TEST_F(Snapshot, AnotherProcesssChangeIsSeenByTheNextQuestion) {
  ASSERT_TRUE(install("a1.tar.gz", "--name tolvane-a --version 1.0.0 --file bin/tolvane-a=a1"));
  StoreRun run;
  EXPECT_EQ(installed_version(run, "tolvane-a", current()), "1.0.0");
  EXPECT_EQ(installed_version(run, "tolvane-b", current()), "Package is not installed");

  auto a2 = unpack_package_tarball(tarball("a2.tar.gz", "--name tolvane-a --version 2.0.0 --file bin/tolvane-a=a2"));
  auto b1 = unpack_package_tarball(tarball("b1.tar.gz", "--name tolvane-b --version 1.0.0 --file bin/tolvane-b=b1"));
  ASSERT_TRUE(a2 && b1);
  Child other([&](const std::function<void()>&, const std::function<void()>&) {
    StoreRun other;
    if (!install_unpacked_package(other, *a2) || !install_unpacked_package(other, *b1)) ::_exit(1);
  });
  ASSERT_EQ(other.join(), 0);

  EXPECT_EQ(installed_version(run, "tolvane-a", current()), "2.0.0");
  EXPECT_EQ(installed_version(run, "tolvane-b", current()), "1.0.0");
  EXPECT_EQ(installed_package_names(run).value().size(), 2u);
}

// A list that could not be opened for want of descriptors owns nothing in
// the snapshot: the snapshot says it was not read whole, or a change judged
// by it would take that package's files for nobody's.
TEST_F(Snapshot, AListNotOpenedForWantOfDescriptorsLeavesTheStoreUnread) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers check a pointer's memory through a pipe of their own:
  // with the table full, every such check fails and reports a fault.
  GTEST_SKIP() << "the sanitizers need free descriptors of their own";
#endif
  ASSERT_TRUE(install("a1.tar.gz", "--name tolvane-a --version 1.0.0 --file bin/tolvane-a=a1"));
  const fs::path installed = resolved_home() / "installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rlimit low{};
        low.rlim_cur = low.rlim_max = 64;
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(2);
        int last = -1;
        for (int fd; (fd = ::open("/", O_PATH | O_CLOEXEC)) >= 0;) last = fd;
        // One left: enough to list the store, none for its lists.
        ::close(last);
        const StoreSnapshot store = StoreSnapshot::read(installed);
        if (!store.listing_error()) std::_Exit(3);
        std::string told = store.listing_error()->message();
        for (const auto& cause : store.listing_error()->cause_messages()) told += "\n" + cause;
        std::_Exit(told.find("Too many open files") != std::string::npos &&
                           told.find("tolvane-a-") != std::string::npos
                       ? 0
                       : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvane::package
