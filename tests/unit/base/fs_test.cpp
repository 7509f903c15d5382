#include "base/fs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace tolvane::base {
namespace {

namespace fs = std::filesystem;

TEST(CreateDirAll, MakesMissingParentsAndReportsWhatStandsInPlace) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("create-dir-all-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  EXPECT_TRUE(create_dir_all(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(create_dir_all(dir / "a" / "b"));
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
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using RealParent = Scratch;

TEST_F(RealParent, ResolvesTheFoldersAndKeepsTheFinalName) {
  fs::create_directory_symlink(dir_ / "real", dir_ / "via");
  fs::create_symlink(dir_ / "real" / "target", dir_ / "real" / "link");
  // A link as the final name stays itself; links before it are resolved.
  EXPECT_EQ(real_parent(dir_ / "via" / "link").value(), dir_ / "real" / "link");
  EXPECT_EQ(real_parent(dir_ / "via" / "missing").value(), dir_ / "real" / "missing");
  EXPECT_EQ(real_parent(dir_ / "gone" / "x").error().os_errno(), ENOENT);
  for (const fs::path& no_name : {fs::path(dir_ / "real" / ""), dir_ / "real" / ".", dir_ / "real" / ".."}) {
    EXPECT_EQ(real_parent(no_name).error().os_errno(), EINVAL) << no_name;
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
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "real"}));

  int visited = 0;
  ASSERT_TRUE(for_each_dir_entry(dir_, [&](std::string_view) { return ++visited == 0; }));
  EXPECT_EQ(visited, 1);

  auto missing = for_each_dir_entry(dir_ / "missing", [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
}

}  // namespace
}  // namespace tolvane::base
