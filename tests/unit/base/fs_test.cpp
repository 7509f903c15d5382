#include "base/fs.h"

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace tolvane::base
