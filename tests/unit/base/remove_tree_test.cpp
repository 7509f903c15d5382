/*
 * Removes trees of awkward shape and checks that the path is gone while what links point to stays.
 * One test builds a chain of folders deeper than the number of descriptors the process may hold;
 * the other runs a table of makers, each placing something different at the same path.
 */
#include "base/remove_tree.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support.h"

namespace tolvane::base {
namespace {

namespace fs = std::filesystem;
using RemoveTreeTest = testing::ScratchDir;

// A tree deeper than the descriptor limit goes whole.
TEST_F(RemoveTreeTest, TreeDeeperThanTheDescriptorLimitIsRemoved) {
  constexpr int LIMIT = 32;
  // 96 levels against 32 descriptors: a removal that kept one open per level would run out about a
  // third of the way down.
  constexpr int DEPTH = 3 * LIMIT;
  const fs::path top = dir_ / "deep";
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  // Goes down by descriptor, holding at most two levels open at a time. The file in each folder
  // means no level can be removed with `rmdir` alone.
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
  // Only the soft limit drops. The hard limit stays as it was, so the process may raise the soft
  // one again without privilege.
  low.rlim_cur = LIMIT;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const Status removed = remove_tree(top);
  // Restored before the result is looked at, so that a failed removal does not leave later tests
  // with 32 descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(top));
}

// Whatever stands at the path goes, and nothing a link points to.
TEST_F(RemoveTreeTest, TakesWhatStandsAtThePathAndNothingALinkPointsTo) {
  const fs::path kept = dir_ / "kept";
  fs::create_directories(kept / "inside");
  std::ofstream(kept / "inside/file") << "x";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}},
      {"file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
      {"link to a folder", [&](const fs::path& p) { fs::create_symlink(kept, p); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
      {"empty folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"folder of empty folders",
       [](const fs::path& p) {
         fs::create_directories(p / "a/b/c");
         fs::create_directories(p / "d");
       }},
      {"folder with a link to a folder inside",
       [&](const fs::path& p) {
         fs::create_directories(p / "a");
         std::ofstream(p / "a/file") << "x";
         fs::create_symlink(kept, p / "a/link");
         fs::create_symlink(kept / "inside", p / "link");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses the same path, so it also relies on the previous case having been removed
    // whole.
    const fs::path path = dir_ / "target";
    c.make(path);
    const Status removed = remove_tree(path);
    EXPECT_TRUE(removed) << removed.error().message();
    // `symlink_status` looks at the link itself. `fs::exists(path)` would follow it and report a
    // dangling link as gone while it still stood there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(fs::exists(kept / "inside/file"));
  }
}

}  // namespace
}  // namespace tolvane::base
