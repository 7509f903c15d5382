#include "base/remove_tree.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "support.h"

namespace tolvane::base {
namespace {

namespace fs = std::filesystem;
using RemoveTreeTest = testing::ScratchDir;

// A tree deeper than the descriptor limit goes whole.
TEST_F(RemoveTreeTest, TreeDeeperThanTheDescriptorLimitIsRemoved) {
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

}  // namespace
}  // namespace tolvane::base
