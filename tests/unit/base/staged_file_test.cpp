/*
 * Follows a staged file from creation beside its destination, through writing or copying, to the
 * commit that puts it in place or the scope end that discards it. Further tests cover taking over
 * an existing file, finding staged files by name, and syncing many files with one answer for the
 * first failure. Each test works in its own scratch folder under umask 022, which the mode check
 * depends on.
 */
#include "base/staged_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"

namespace tolvane::base {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using StagedFileTest = testing::ScratchDir;

TEST_F(StagedFileTest, StagedFileHasExactModeAndReplacesALinkWhole) {
  std::ofstream(dir_ / "target") << "target";
  fs::create_symlink(dir_ / "target", dir_ / "dest");
  // Under the fixture's umask 022 an ordinary creation with these bits would lose group and other
  // write and give 0755, so the 0777 expected below shows that the mode was set explicitly.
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

TEST_F(StagedFileTest, UncommittedStagedFileIsRemoved) {
  // Kept outside the inner scope, since the staged file's destructor runs at its end and the name
  // is needed afterwards.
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

TEST_F(StagedFileTest, CopyAndAdopt) {
  std::string big(3 << 20, 'x');
  // Marks the start of each 4096-byte block: 'a' at 0, 'o' at 4096 (4096 % 26 is 14), 'c' at 8192.
  // The marks repeat only after 13 blocks, so most misplaced blocks would show in the comparison.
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
  // The source leaves its old name at `adopt`, before any commit. That is also why the second
  // `adopt` of the same path gives `ENOENT`.
  EXPECT_FALSE(fs::exists(dir_ / "source"));
  ASSERT_TRUE(adopted->commit());
  EXPECT_EQ(read_file(dir_ / "moved"), big);
  auto gone = StagedFile::adopt(dir_ / "source", dir_ / "moved");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_errno(), ENOENT);
}

TEST_F(StagedFileTest, StagedFileNamesAreThoseThatCarryAProcessNumber) {
  // Only the first of these is expected back: the others have a letter for the number, a tail of
  // three characters instead of six, or another beginning.
  for (const auto& name : {std::string(STAGED_PREFIX) + "123-abcDEF", std::string(STAGED_PREFIX) + "x-abcDEF",
                           std::string(STAGED_PREFIX) + "123-abc", std::string("tolvane-foo-123-abcDEF")}) {
    std::ofstream(dir_ / name) << "x";
  }
  auto own = StagedFile::create(dir_ / "dest", 0644);
  ASSERT_TRUE(own);
  auto names = staged_file_names(dir_);
  std::vector<std::string> expected{std::string(STAGED_PREFIX) + "123-abcDEF", own->staged_path().filename()};
  // A folder lists its entries in no fixed order, so both sides are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(staged_file_names(dir_ / "missing").empty());
}

TEST_F(StagedFileTest, SyncingManyFilesNamesTheFirstThatFailed) {
  std::vector<fs::path> paths;
  // Holds `paths` by reference, so the same call serves the later checks after entries are erased.
  auto sync_all = [&] { return sync_files(paths.size(), [&](std::size_t i) { return paths[i].native(); }); };
  for (int i = 0; i < 20; ++i) {
    paths.push_back(dir_ / ("file-" + std::to_string(i)));
    // Two files are left out so that there is a choice of failures: 7 must be named, not 13.
    if (i != 7 && i != 13) std::ofstream(paths.back()) << i;
  }
  const auto failed = sync_all();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->first, 7u);
  EXPECT_EQ(failed->second.os_errno(), ENOENT);

  // The later entry goes first; erasing 7 first would move 13 down to 12.
  paths.erase(paths.begin() + 13);
  paths.erase(paths.begin() + 7);
  EXPECT_EQ(sync_all(), std::nullopt);
  paths.clear();
  EXPECT_EQ(sync_all(), std::nullopt);
}

}  // namespace
}  // namespace tolvane::base
