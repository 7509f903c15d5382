#include "base/run_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "support.h"

namespace tolvane::base {
namespace {

namespace fs = std::filesystem;
using RunLockTest = testing::ScratchDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// Whether another open file description can lock the file: no run holds it.
bool unheld(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

std::optional<RunLockFile> read_in(const fs::path& dir, const std::string& name) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return read_run_lock(fd.get(), name);
}

TEST_F(RunLockTest, ALockFileAppearsLockedUnderItsRunsNameAlone) {
  auto lock = RunLock::take(dir_);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{lock->path().filename()});
  EXPECT_TRUE(run_lock_name(lock->path().filename().native()));
  EXPECT_FALSE(unheld(lock->path()));
  auto read = read_in(dir_, lock->path().filename());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->held);

  // What a sweep may judge by name: the unpublished name carries no process
  // number.
  EXPECT_TRUE(unpublished_run_lock_name(".run-lock-aB3xYz"));
  for (const std::string_view name : {".run-lock-aB3xY", ".run-lock-aB3xYz1", ".run-lock-aB3-Yz", "run-lock-aB3xYz"}) {
    EXPECT_FALSE(unpublished_run_lock_name(name)) << name;
  }
  EXPECT_FALSE(run_lock_name(".run-lock-aB3xYz"));
}

TEST_F(RunLockTest, AnEndedRunsLockShowsItsNotes) {
  std::ofstream(dir_ / "run-123-abcDEF", std::ios::binary) << std::string("/home/a\0/home/b\0/home/cut", 25);
  auto read = read_in(dir_, "run-123-abcDEF");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->held);
  // A note cut off (the run killed while it wrote it) is dropped.
  EXPECT_EQ(read->noted_folders, (std::vector<fs::path>{"/home/a", "/home/b"}));
}

// A copy of the home (cp -a) keeps the lock files of its killed runs: their
// notes of the home's folders name the copy's.
TEST_F(RunLockTest, TheFoldersOfTheHomeAreNotedRelativeToIt) {
  const fs::path home = dir_ / "home";
  const fs::path copy = dir_ / "copy";
  fs::create_directories(home / "tmp");
  fs::create_directories(copy / "tmp");
  std::string name;
  {
    auto lock = RunLock::take(home / "tmp");
    ASSERT_TRUE(lock) << lock.error().message();
    for (const fs::path& folder : {home / "installed" / "a", home, dir_ / "elsewhere"}) {
      ASSERT_TRUE(lock->note_folder(folder));
    }
    name = lock->path().filename();
    fs::copy_file(lock->path(), copy / "tmp" / name);
  }
  auto read = read_in(copy / "tmp", name);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->noted_folders, (std::vector<fs::path>{"installed/a", ".", dir_ / "elsewhere"}));
  std::vector<fs::path> folders;
  for (const auto& note : read->noted_folders) folders.push_back(noted_folder(copy / "tmp", note));
  EXPECT_EQ(folders, (std::vector<fs::path>{copy / "installed" / "a", copy, dir_ / "elsewhere"}));
}

// A lock file that an ended run left, or that a run killed while it took
// its lock left unpublished, goes; one that a run holds stays.
TEST_F(RunLockTest, ALockFileGoesOnlyWhenNoRunHoldsIt) {
  const struct {
    std::string left;
    std::string held;
  } cases[] = {{"run-123-abcDEF", "run-124-abcDEF"}, {".run-lock-abcDEF", ".run-lock-ghiJKL"}};
  for (const auto& c : cases) {
    std::ofstream(dir_ / c.left) << "";
    std::ofstream(dir_ / c.held) << "";
    const UniqueFd holder(::open((dir_ / c.held).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    remove_unheld_run_lock(dir_ / c.left);
    remove_unheld_run_lock(dir_ / c.held);
    EXPECT_FALSE(fs::exists(dir_ / c.left)) << c.left;
    EXPECT_TRUE(fs::exists(dir_ / c.held)) << c.held;
  }
}

// Files that only look like lock files are no run's: they are neither read
// nor removed, and none of them holds the reader up.
TEST_F(RunLockTest, WhatIsNoRegularFileOfThisUserIsNoLockFile) {
  ASSERT_EQ(::mkfifo((dir_ / "run-1-fifoAA").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "elsewhere", dir_ / "run-1-linkAA");
  std::ofstream(dir_ / "elsewhere") << std::string("/home/a\0", 8);
  fs::create_directory(dir_ / "run-1-dirAAA");
  std::vector<std::string> impostors{"run-1-fifoAA", "run-1-linkAA", "run-1-dirAAA"};
  if (::geteuid() == 0) {
    std::ofstream(dir_ / "run-1-otherA") << std::string("/home/a\0", 8);
    ASSERT_EQ(::chown((dir_ / "run-1-otherA").c_str(), 65534, 65534), 0);
    impostors.emplace_back("run-1-otherA");
  }
  for (const auto& name : impostors) {
    EXPECT_FALSE(read_in(dir_, name)) << name;
    remove_unheld_run_lock(dir_ / name);
    EXPECT_TRUE(fs::symlink_status(dir_ / name).type() != fs::file_type::not_found) << name;
  }
}

TEST_F(RunLockTest, OnlyTheFirstMebibyteOfAHugeLockFileIsRead) {
  const fs::path huge = dir_ / "run-1-hugeAA";
  {
    std::ofstream out(huge, std::ios::binary);
    out << std::string("/home/a\0", 8);
  }
  // 3 GiB, sparse: a reader that took it whole would hold it all.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{3} << 30), 0);
  {
    std::fstream out(huge, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(RUN_LOCK_READ_LIMIT + 8);
    out << std::string("/home/beyond\0", 13);
  }
  auto read = read_in(dir_, "run-1-hugeAA");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->noted_folders, std::vector<fs::path>{"/home/a"});
}

}  // namespace
}  // namespace tolvane::base
