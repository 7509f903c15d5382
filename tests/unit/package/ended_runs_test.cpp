#include "package/ended_runs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/maker_name.h"
#include "base/run_lock.h"
#include "base/staged_file.h"
#include "base/tempdir.h"
#include "support.h"

namespace tolvane::package {
namespace {

namespace fs = std::filesystem;
using base::maker_of_name;
using base::RunLock;
using base::STAGED_PREFIX;
using base::StagedFile;
using base::TempDir;
using EndedRunsTest = testing::ScratchTest;
using testing::names_in;

// A file locked as a run locks its lock file, for as long as the value
// lives: a run of any number, in any pid namespace.
class Holder {
 public:
  explicit Holder(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0) << path;
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { ::close(fd_); }

 private:
  int fd_;
};

void write_dead_lock(const fs::path& path, const std::vector<fs::path>& noted) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& folder : noted) out << folder.native() << '\0';
}

pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(EndedRunsTest, WhatAnEndedRunMadeGoesWhatLiveOrUnknownRunsMadeStays) {
  // A run that ended without tidying up left its (unlocked) lock file; a
  // process number without any lock file is no run's; this process's run
  // holds its lock.
  const std::string ended = std::to_string(ended_process());
  const std::string unknown = std::to_string(ended_process());
  std::ofstream(dir_ / ("run-" + ended + "-abcDEF")) << "";
  auto own_run = RunLock::take(dir_);
  ASSERT_TRUE(own_run);
  EXPECT_EQ(own_run->path().filename().native().rfind("run-" + std::to_string(::getpid()) + "-", 0), 0u);
  const std::string dead = ".tmp-" + ended + "-abcDEF";
  const std::string dead_download = "tolvane-foo-" + ended + "-x1Y2z3";
  const std::string not_ours = ".tmp-" + unknown + "-abcDEF";
  for (const auto& name : {dead, dead_download, not_ours}) fs::create_directories(dir_ / name / "inner");
  const std::string dead_staged = std::string(STAGED_PREFIX) + ended + "-abcDEF";
  const std::string users_staged = std::string(STAGED_PREFIX) + unknown + "-abcDEF";
  for (const auto& name : {std::string("tolvane-foo"), ".tmp-" + ended + "-abc", dead_staged, users_staged}) {
    std::ofstream(dir_ / name) << "x";
  }
  auto own = TempDir::create_in(dir_);
  ASSERT_TRUE(own);
  auto own_staged = StagedFile::create(dir_ / "dest", 0644);
  ASSERT_TRUE(own_staged);
  // A lock file that a run killed while it took its lock left, and one that
  // a run is taking now.
  std::ofstream(dir_ / ".run-lock-leftAA") << "";
  const Holder taking(dir_ / ".run-lock-takeAA");

  const RunLocks runs = RunLocks::read(dir_);
  EXPECT_TRUE(runs.abandoned(std::stoi(ended)));
  EXPECT_FALSE(runs.abandoned(std::stoi(unknown)));
  EXPECT_FALSE(runs.abandoned(::getpid()));
  const std::string kept_staged = std::string(STAGED_PREFIX) + ended + "-keptIt";
  std::ofstream(dir_ / kept_staged) << "x";
  remove_abandoned_staged_files(dir_, runs, [&](const fs::path& p) { return p.filename() != kept_staged; });
  EXPECT_FALSE(fs::exists(dir_ / dead_staged));
  EXPECT_TRUE(fs::exists(dir_ / kept_staged));
  EXPECT_TRUE(fs::exists(dir_ / users_staged));
  EXPECT_TRUE(fs::exists(own_staged->staged_path()));
  remove_abandoned_entries(dir_, runs);
  EXPECT_FALSE(fs::exists(dir_ / dead));
  EXPECT_FALSE(fs::exists(dir_ / dead_download));
  EXPECT_FALSE(fs::exists(dir_ / ("run-" + ended + "-abcDEF")));
  EXPECT_TRUE(fs::exists(dir_ / not_ours / "inner"));
  EXPECT_TRUE(fs::exists(own->path()));
  EXPECT_TRUE(fs::exists(own_run->path()));
  EXPECT_TRUE(fs::exists(dir_ / "tolvane-foo"));
  EXPECT_TRUE(fs::exists(dir_ / (".tmp-" + ended + "-abc")));
  EXPECT_EQ(maker_of_name(".tmp-x" + ended + "-abcDEF"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / ".run-lock-leftAA"));
  EXPECT_TRUE(fs::exists(dir_ / ".run-lock-takeAA"));

  // The run's lock file goes with it.
  const fs::path lock = own_run->path();
  { RunLock gone = std::move(*own_run); }
  EXPECT_FALSE(fs::exists(lock));
}

// A run that begins after a sweep read the lock files, with the number of
// an ended run (from another pid namespace), publishes its lock before it
// makes anything: the sweep, judging what it found by the lock files read
// again, leaves it all.
TEST_F(EndedRunsTest, WhatARunBegunSinceTheLocksWereReadMadeStays) {
  const fs::path dir = tmp();
  const std::string number = std::to_string(ended_process());
  write_dead_lock(dir / ("run-" + number + "-endedA"), {dir});
  const RunLocks runs = RunLocks::read(dir);
  ASSERT_TRUE(runs.abandoned(std::stoi(number)));

  std::optional<Holder> begun(std::in_place, dir / ("run-" + number + "-begunA"));
  const fs::path folder = dir / (".tmp-" + number + "-begunA");
  const fs::path staged = dir / (std::string(STAGED_PREFIX) + number + "-begunA");
  fs::create_directories(folder / "inner");
  std::ofstream(staged) << "x";
  remove_abandoned_staged_files(dir, runs, [](const fs::path&) { return true; });
  remove_abandoned_entries(dir, runs);
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(folder / "inner"));
  EXPECT_TRUE(fs::exists(dir / ("run-" + number + "-endedA")));

  // Once that run ended too, all of it goes.
  begun.reset();
  const RunLocks later = RunLocks::read(dir);
  remove_abandoned_staged_files(dir, later, [](const fs::path&) { return true; });
  remove_abandoned_entries(dir, later);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{});
}

// In a folder outside the home, only what an ended run that noted the
// folder made, under the folder's own prefix, is taken.
TEST_F(EndedRunsTest, OutsideTheHomeOnlyTheEntriesOfEndedRunsThatNotedTheFolderGo) {
  const fs::path tmp = dir_ / "tmp";
  const fs::path noted = dir_ / "noted";
  const fs::path other = dir_ / "other";
  for (const auto& d : {tmp, noted, other}) fs::create_directories(d);
  const std::string ended = std::to_string(ended_process());
  const std::string unknown = std::to_string(ended_process());
  write_dead_lock(tmp / ("run-" + ended + "-abcDEF"), {noted});
  const std::string mirror = ".package-index-" + ended + "-abcDEF";
  fs::create_directories(noted / mirror / "inner");
  fs::create_directories(other / mirror);
  const std::vector<std::string> kept{std::string(STAGED_PREFIX) + ended + "-abcDEF",
                                      ".package-index-" + unknown + "-abcDEF", "package-index"};
  for (const auto& name : kept) std::ofstream(noted / name) << "x";

  const RunLocks runs = RunLocks::read(tmp);
  remove_abandoned_entries_outside(noted, ".package-index-", runs);
  remove_abandoned_entries_outside(other, ".package-index-", runs);
  auto left = names_in(noted);
  auto expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::exists(other / mirror));
}

}  // namespace
}  // namespace tolvane::package
