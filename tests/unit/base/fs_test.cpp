/*
 * Runs the path and folder helpers against real files, links and a named pipe in a temporary
 * folder. Scratch gives each test a fresh folder holding one subfolder, "real", and removes it
 * afterwards; the other fixture names are aliases of it, so that each group of tests reports under
 * its own name. Failures are mostly compared by errno, and path resolution is held against the C
 * library's own realpath. Folder names carry the process id, which keeps test processes running
 * side by side apart.
 */
#include "base/fs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tolvane::base {
namespace {

namespace fs = std::filesystem;

TEST(CreateDirAll, MakesMissingParentsAndReportsWhatStandsInPlace) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("create-dir-all-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left.
  fs::remove_all(dir);
  EXPECT_TRUE(create_dir_all(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  // A folder that already exists is a success, not an error.
  EXPECT_TRUE(create_dir_all(dir / "a" / "b"));
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next call.
  std::ofstream(dir / "f") << "x";
  auto in_place = create_dir_all(dir / "f");
  ASSERT_FALSE(in_place);
  EXPECT_EQ(in_place.error().message(), "File exists (os error 17)");
  fs::remove_all(dir);
}

TEST(IsWithin, ComparesWholeComponents) {
  struct Case {
    const char* inner;
    const char* outer;
    bool within;
  };
  // "/a/bc" starts with the text "/a/b" but is a different component, so a plain prefix test would
  // get it wrong. A path counts as within itself.
  for (const auto& c : {Case{"/a/b/c", "/a/b", true}, Case{"/a/b", "/a/b", true}, Case{"/a/bc", "/a/b", false},
                        Case{"/a", "/a/b", false}, Case{"/x/b", "/a/b", false}}) {
    EXPECT_EQ(is_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
  }
}

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("fs-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "real");
    // The temporary folder may itself be reached through a link. Tests compare resolved paths with
    // ones built from dir_, so dir_ has to be resolved too, and that needs the folder to exist
    // first.
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using RealParent = Scratch;

TEST_F(RealParent, ResolvesTheFoldersAndKeepsTheFinalName) {
  fs::create_directory_symlink(dir_ / "real", dir_ / "via");
  // The target is not created: the final name is kept as it is, so a dangling link must do.
  fs::create_symlink(dir_ / "real" / "target", dir_ / "real" / "link");
  // A link as the final name stays itself; links before it are resolved.
  EXPECT_EQ(real_parent(dir_ / "via" / "link").value(), dir_ / "real" / "link");
  EXPECT_EQ(real_parent(dir_ / "via" / "missing").value(), dir_ / "real" / "missing");
  // Only the final name may be missing; a missing folder before it is an error.
  EXPECT_EQ(real_parent(dir_ / "gone" / "x").error().os_errno(), ENOENT);
  // A path ending in a slash, "." or ".." has no final name to keep.
  for (const fs::path& no_name : {fs::path(dir_ / "real" / ""), dir_ / "real" / ".", dir_ / "real" / ".."}) {
    EXPECT_EQ(real_parent(no_name).error().os_errno(), EINVAL) << no_name;
  }
}

// A folder's resolution is kept only while its path leads to that folder:
// a link turned to another folder is resolved again.
TEST_F(RealParent, AKeptFolderIsResolvedAgainWhenItsPathLeadsElsewhere) {
  fs::create_directory(dir_ / "other");
  fs::create_directory_symlink(dir_ / "real", dir_ / "via");
  EXPECT_EQ(real_path_of_folder(dir_ / "via").value(), dir_ / "real");
  // Asked twice, so that a kept answer exists before the link is turned.
  EXPECT_EQ(real_path_of_folder(dir_ / "via").value(), dir_ / "real");
  // This removes the link, not the folder it leads to.
  fs::remove(dir_ / "via");
  fs::create_directory_symlink(dir_ / "other", dir_ / "via");
  EXPECT_EQ(real_path_of_folder(dir_ / "via").value(), dir_ / "other");
  fs::remove(dir_ / "via");
  // With the link gone, the kept answer must not be given either.
  EXPECT_EQ(real_path_of_folder(dir_ / "via").error().os_errno(), ENOENT);
}

using RealPath = Scratch;

// Whatever the path, the answer is realpath(3)'s: the same text, or a
// failure with the same errno.
TEST_F(RealPath, AnswersAsRealpathDoes) {
  fs::create_directories(dir_ / "real" / "sub");
  std::ofstream(dir_ / "real" / "file") << "x";
  fs::create_directory_symlink(dir_ / "real", dir_ / "via");
  // A relative target counts from the folder of the link, so this leads to real/sub.
  fs::create_directory_symlink("real/sub", dir_ / "relative");
  fs::create_symlink(dir_ / "via" / "file", dir_ / "real" / "to-file");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // The kernel does not check a link's target, so the first half of the loop can be made before
  // the second exists.
  fs::create_symlink(dir_ / "loop-b", dir_ / "loop-a");
  fs::create_symlink(dir_ / "loop-a", dir_ / "loop-b");
  // Opening a pipe for plain reading waits for a writer, so a resolver that did so would hang
  // here.
  ASSERT_EQ(::mkfifo((dir_ / "real" / "fifo").c_str(), 0600), 0);
  // A name that the kernel would mark as removed, were it removed.
  std::ofstream(dir_ / "real" / "x (deleted)") << "x";
  const std::string d = dir_.native();
  // "relative/../file" shows why links are followed before "..": relative leads to real/sub, its
  // parent is real, and real/file exists. Dropping "relative/.." as text would look for a file in
  // the top folder, where there is none.
  for (const std::string& path :
       {d, d + "/via", d + "/via/", d + "/via/sub/..", d + "/relative/../file", d + "/real/to-file",
        d + "/via/./sub//", d + "/real/fifo", d + "/real/x (deleted)", d + "/dangling", d + "/loop-a",
        d + "/missing/x", d + "/real/file/", d + "/real/file/x", std::string(), std::string("/"),
        std::string(".")}) {
    errno = 0;
    char* expected = ::realpath(path.c_str(), nullptr);
    // Saved at once, before real_path or a failed check can change errno.
    const int expected_errno = errno;
    auto got = real_path(path);
    if (expected != nullptr) {
      ASSERT_TRUE(got) << path << ": " << got.error().message();
      EXPECT_EQ(got->native(), expected) << path;
      // Given a null buffer, realpath allocates its result, which the caller must free.
      std::free(expected);
    } else {
      ASSERT_FALSE(got) << path << " gave " << *got;
      EXPECT_EQ(got.error().os_errno(), expected_errno) << path;
    }
  }
}

using ForEachDirEntry = Scratch;

TEST_F(ForEachDirEntry, VisitsEveryNameButTheDotsUntilTold) {
  std::ofstream(dir_ / "a") << "x";
  std::ofstream(dir_ / ".hidden") << "x";
  std::vector<std::string> names;
  ASSERT_TRUE(for_each_dir_entry(dir_, [&](std::string_view name) {
    names.emplace_back(name);
    return true;
  }));
  // Folders are read in no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "real"}));

  int visited = 0;
  // The first visit makes the count 1, so the comparison is false and the walk stops there.
  // Stopping early is still a success.
  ASSERT_TRUE(for_each_dir_entry(dir_, [&](std::string_view) { return ++visited == 0; }));
  EXPECT_EQ(visited, 1);

  auto missing = for_each_dir_entry(dir_ / "missing", [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
}

TEST_F(ForEachDirEntry, AFolderIsEmptyWithNothingButItsDots) {
  fs::create_directory(dir_ / "empty");
  fs::create_directory(dir_ / "hidden-only");
  // A hidden file is enough to make a folder not empty.
  std::ofstream(dir_ / "hidden-only" / ".x") << "x";
  EXPECT_EQ(folder_is_empty(dir_ / "empty"), true);
  EXPECT_EQ(folder_is_empty(dir_ / "hidden-only"), false);
  auto missing = folder_is_empty(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
}

// The entries read one at a time carry the kind the folder records (or
// say it is unknown), and a walk started from a descriptor leaves that
// descriptor open and usable.
TEST_F(ForEachDirEntry, EntriesTellTheirKindAndAWalkFromADescriptorLeavesItOpen) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_symlink("file", dir_ / "link");
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::map<std::string, unsigned char> kinds;
  {
    // The inner block ends the walk's lifetime before the descriptor is checked below.
    auto entries = DirEntries::open_at(fd);
    ASSERT_TRUE(entries) << entries.error().message();
    while (const auto entry = entries->next()) {
      // The folder's own descriptor reaches the entries.
      struct stat st{};
      // The name is copied into a string for its closing null byte, and links are not followed, so
      // the link itself is what gets examined.
      EXPECT_EQ(::fstatat(entries->fd(), std::string(entry->name).c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
      kinds.emplace(entry->name, entry->type);
    }
    // The loop ends when no entry comes; the status then shows that it was the end and not a read
    // error.
    EXPECT_TRUE(entries->status());
    EXPECT_FALSE(entries->next()) << "the end stays the end";
  }
  const std::map<std::string, unsigned char> expected = {{"file", DT_REG}, {"link", DT_LNK}, {"real", DT_DIR}};
  ASSERT_EQ(kinds.size(), expected.size());
  for (const auto& [name, kind] : expected) {
    // Checked first, because the lookup with [] below would add a missing name.
    ASSERT_TRUE(kinds.contains(name)) << name;
    // Some filesystems do not record the kind, so unknown is accepted too.
    EXPECT_TRUE(kinds[name] == kind || kinds[name] == DT_UNKNOWN) << name;
  }
  // F_GETFD fails with -1 on a closed descriptor.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the caller's descriptor stays open";
  ::close(fd);

  auto not_a_folder = DirEntries::open(dir_ / "file");
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().os_errno(), ENOTDIR);
}

}  // namespace
}  // namespace tolvane::base
