/*
 * Creates temporary folders inside a scratch folder and checks their name, their mode, their
 * removal at scope end and the error when the parent is missing. The last test changes `TMPDIR`
 * for the whole process to see how the system's temporary folder is chosen, and puts the old value
 * back when it is done.
 */
#include "base/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "base/maker_name.h"
#include "support.h"

namespace tolvane::base {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using TempDirTest = testing::ScratchDir;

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
    // Six characters follow the prefix: for process 4242 the prefix ".tmp-4242-" has 10 characters
    // and the name 16.
    ASSERT_EQ(name.size(), prefix.size() + 6);
    EXPECT_TRUE(name.starts_with(prefix));
    for (char c : name.substr(prefix.size())) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    EXPECT_EQ(maker_of_name(name), ::getpid());
    EXPECT_EQ(mode_of(path), 0700u);
    // Content that a plain recursive removal cannot take: folders without
    // write or search permission.
    fs::create_directories(path / "a/b");
    // Filled before the modes drop, and `a/b` is restricted before `a`: once `a` has mode 0, a
    // user other than root can no longer reach what is inside.
    std::ofstream(path / "a/b/file") << "x";
    fs::create_symlink("/etc", path / "a/link");
    ::chmod((path / "a/b").c_str(), 0500);
    ::chmod((path / "a").c_str(), 0);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists("/etc"));
}

TEST_F(TempDirTest, PrefixAndErrorsCarryThePath) {
  auto named = TempDir::create_in(dir_, "tolvane-foo");
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->path().filename().string().starts_with("tolvane-foo"));
  auto missing = TempDir::create_in(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
  // Compared only up to "/.tmp", because the rest of the name differs from run to run.
  EXPECT_TRUE(missing.error().message().starts_with("No such file or directory (os error 2) at path \"" +
                                                    (dir_ / "missing").string() + "/.tmp"))
      << missing.error().message();
}

TEST_F(TempDirTest, SystemTempFolderFollowsTmpdir) {
  const char* old = std::getenv("TMPDIR");
  // Copied at once, since the `setenv` calls below may invalidate the pointer that `getenv`
  // returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "relative/tmp", 1);
  EXPECT_EQ(system_temp_dir().value(), fs::current_path() / "relative/tmp");
  ::setenv("TMPDIR", "", 1);
  // An empty value still counts as set and gives the current folder, as a relative path of no
  // length would; only an unset variable gives `/tmp`.
  EXPECT_EQ(system_temp_dir().value(), fs::current_path());
  ::unsetenv("TMPDIR");
  EXPECT_EQ(system_temp_dir().value(), fs::path("/tmp"));
  // If the variable was unset at the start, the `unsetenv` above has already restored that state.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace tolvane::base
