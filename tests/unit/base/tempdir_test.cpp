#include "base/tempdir.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvane::base {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvane-tempdir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST_F(TempDirTest, PrivateFolderRemovedWithEverythingInIt) {
  fs::path path;
  {
    auto t = TempDir::create_in(dir_);
    ASSERT_TRUE(t);
    path = t->path();
    EXPECT_EQ(path.parent_path(), dir_);
    // The maker's process id in the name lets a later run tell a folder
    // that a killed run left.
    const std::string name = path.filename().string();
    const std::string prefix = ".tmp-" + std::to_string(::getpid()) + "-";
    ASSERT_EQ(name.size(), prefix.size() + 6);
    EXPECT_TRUE(name.starts_with(prefix));
    for (char c : name.substr(prefix.size())) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    EXPECT_EQ(maker_of_name(name), ::getpid());
    EXPECT_EQ(mode_of(path), 0700u);
    // Content that a plain recursive removal cannot take: folders without
    // write or search permission.
    fs::create_directories(path / "a/b");
    std::ofstream(path / "a/b/file") << "x";
    fs::create_symlink("/etc", path / "a/link");
    ::chmod((path / "a/b").c_str(), 0500);
    ::chmod((path / "a").c_str(), 0);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists("/etc"));
}

// A tree deeper than the descriptor limit goes whole.
TEST_F(TempDirTest, TreeDeeperThanTheDescriptorLimitIsRemoved) {
  constexpr int LIMIT = 32;
  constexpr int DEPTH = 3 * LIMIT;
  const fs::path top = dir_ / "deep";
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < DEPTH; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    ASSERT_EQ(::close(::openat(fd, "file", O_WRONLY | O_CREAT, 0600)), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = LIMIT;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const Status removed = remove_tree(top);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(top));
}

TEST_F(TempDirTest, PrefixAndErrorsCarryThePath) {
  auto named = TempDir::create_in(dir_, "tolvane-foo");
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->path().filename().string().starts_with("tolvane-foo"));
  auto missing = TempDir::create_in(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
  EXPECT_TRUE(missing.error().message().starts_with("No such file or directory (os error 2) at path \"" +
                                                    (dir_ / "missing").string() + "/.tmp"))
      << missing.error().message();
}

TEST_F(TempDirTest, SystemTempFolderFollowsTmpdir) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "relative/tmp", 1);
  EXPECT_EQ(system_temp_dir().value(), fs::current_path() / "relative/tmp");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(system_temp_dir().value(), fs::current_path());
  ::unsetenv("TMPDIR");
  EXPECT_EQ(system_temp_dir().value(), fs::path("/tmp"));
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST_F(TempDirTest, StagedFileHasExactModeAndReplacesALinkWhole) {
  std::ofstream(dir_ / "target") << "target";
  fs::create_symlink(dir_ / "target", dir_ / "dest");
  auto staged = StagedFile::create(dir_ / "dest", 04777);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->staged_path().parent_path(), dir_);
  EXPECT_TRUE(staged->staged_path().filename().string().starts_with(STAGED_PREFIX));
  ASSERT_TRUE(staged->write("new"));
  ASSERT_TRUE(staged->commit());
  EXPECT_FALSE(fs::is_symlink(dir_ / "dest"));
  EXPECT_EQ(read_file(dir_ / "dest"), "new");
  EXPECT_EQ(mode_of(dir_ / "dest"), 0777u);  // no umask, no set-user-ID bit
  EXPECT_EQ(read_file(dir_ / "target"), "target");
}

TEST_F(TempDirTest, UncommittedStagedFileIsRemoved) {
  fs::path staged_path;
  {
    auto staged = StagedFile::create(dir_ / "dest", 0644);
    ASSERT_TRUE(staged);
    staged_path = staged->staged_path();
    ASSERT_TRUE(staged->write("partial"));
  }
  EXPECT_FALSE(fs::exists(staged_path));
  EXPECT_FALSE(fs::exists(dir_ / "dest"));
}

TEST_F(TempDirTest, CopyAndAdopt) {
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir_ / "source", std::ios::binary) << big;
  const int fd = ::open((dir_ / "source").c_str(), O_RDONLY);
  auto copy = StagedFile::create(dir_ / "copy", 0600);
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->copy_from(fd, big.size()));
  ::close(fd);
  ASSERT_TRUE(copy->commit());
  EXPECT_EQ(read_file(dir_ / "copy"), big);

  auto adopted = StagedFile::adopt(dir_ / "source", dir_ / "moved");
  ASSERT_TRUE(adopted);
  EXPECT_FALSE(fs::exists(dir_ / "source"));
  ASSERT_TRUE(adopted->commit());
  EXPECT_EQ(read_file(dir_ / "moved"), big);
  auto gone = StagedFile::adopt(dir_ / "source", dir_ / "moved");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_errno(), ENOENT);
}

TEST_F(TempDirTest, AbandonedStagedFilesGoOthersStay) {
  // A process that has ended.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::string(STAGED_PREFIX) + std::to_string(child) + "-abcDEF";
  const std::string alive = std::string(STAGED_PREFIX) + std::to_string(::getppid()) + "-abcDEF";
  for (const auto& name : {dead, alive, std::string(STAGED_PREFIX) + "x-abcDEF", std::string("tolvane-foo")}) {
    std::ofstream(dir_ / name) << "x";
  }
  auto own = StagedFile::create(dir_ / "dest", 0644);
  ASSERT_TRUE(own);
  remove_abandoned_staged_files(dir_);
  EXPECT_FALSE(fs::exists(dir_ / dead));
  EXPECT_TRUE(fs::exists(dir_ / alive));
  EXPECT_TRUE(fs::exists(dir_ / (std::string(STAGED_PREFIX) + "x-abcDEF")));
  EXPECT_TRUE(fs::exists(dir_ / "tolvane-foo"));
  EXPECT_TRUE(fs::exists(own->staged_path()));
}

pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(TempDirTest, WhatAnEndedRunMadeGoesWhatLiveOrUnknownRunsMadeStays) {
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

TEST_F(TempDirTest, WriteFileStagedUsesTheUmask) {
  ASSERT_TRUE(write_file_staged(dir_ / "list", "content"));
  EXPECT_EQ(read_file(dir_ / "list"), "content");
  EXPECT_EQ(mode_of(dir_ / "list"), 0644u);
}

}  // namespace
}  // namespace tolvane::base
