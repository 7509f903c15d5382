#include "package/ended_runs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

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

  // The run's lock file goes with it.
  const fs::path lock = own_run->path();
  { RunLock gone = std::move(*own_run); }
  EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace tolvane::package
