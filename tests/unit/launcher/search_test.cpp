/*
 * Checks how a subcommand name is resolved to a file with the tolvane- prefix, and how such files
 * are listed across an ordered set of directories. The fixture builds a temporary tree with three
 * folders, which tests fill with files, links and subfolders before running a lookup or draining
 * an iterator. Directory order decides which match wins and in what order names appear. Some tests
 * also change the working directory, environment or folder permissions, so the order of setup,
 * call and restore matters.
 */
#include "launcher/search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::launcher {
namespace {
namespace fs = std::filesystem;

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tv-search-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    bin = root / "bin";
    path_a = root / "a";
    path_b = root / "b";
    for (const auto& d : {bin, path_a, path_b}) fs::create_directories(d);
  }
  void TearDown() override { fs::remove_all(root); }

  // The explicit chmod sets the exact mode; a file created by the stream alone would get bits that
  // depend on the umask.
  static void touch(const fs::path& p, mode_t mode = 0755) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  }
  // Keeps the order of the iterator, since callers check the order of directories. Use it with at
  // most one match per folder, as order within a folder is unspecified.
  static std::vector<std::string> drain(SubcommandExecutables all) {
    std::vector<std::string> out;
    while (auto name = all.next_subcommand_executable()) out.push_back(*name);
    return out;
  }
  static std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    auto names = list_subcommands_in_dir(dir);
    while (auto name = names.next()) out.push_back(*name);
    // Directory iteration has no guaranteed order, so sorting makes the result comparable with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root, bin, path_a, path_b;
};

TEST(SearchDirs, HomeBinThenEveryPathPiece) {
  using P = std::vector<fs::path>;
  EXPECT_EQ(search_dirs_from("/h/bin", std::nullopt), (P{"/h/bin"}));
  // An empty PATH differs from an unset one: it holds one empty piece, which is kept. Likewise
  // "/usr/bin:" splits into two pieces, the last one empty.
  EXPECT_EQ(search_dirs_from("/h/bin", ""), (P{"/h/bin", ""}));
  EXPECT_EQ(search_dirs_from("/h/bin", "a::b"), (P{"/h/bin", "a", "", "b"}));
  EXPECT_EQ(search_dirs_from("/h/bin", "/usr/bin:"), (P{"/h/bin", "/usr/bin", ""}));
}

TEST(NameFromPath, AnchoredPattern) {
  // The prefix must start the last path component and be followed by at least one character. A
  // trailing slash or "/." is ignored, while a final ".." gives no name; a newline or a byte that
  // is not valid UTF-8 also rules the name out.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/x/tolvane-widget", "widget"}, {"tolvane-a-b", "a-b"},      {"/x/my-tolvane-x", std::nullopt},
      {"/x/tolvane-", std::nullopt},   {"/x/tolvane", std::nullopt}, {"/x/readme", std::nullopt},
      {"/x/tolvane-a\nb", std::nullopt}, {"/x/tolvane-\xff", std::nullopt}, {"/", std::nullopt},
      {"/x/tolvane-x/", "x"},          {"/x/tolvane-x/.", "x"},     {"/x/..", std::nullopt},
      {"tolvane-y/..", std::nullopt},  {".", std::nullopt},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(subcommand_name_from_path(path), name) << path;
}

TEST_F(SearchTest, HomeBinWinsEvenWithoutExecutePermission) {
  // The first folder holds a file without execute bits and the second an executable one, so a
  // lookup that filtered on permission would return the wrong path.
  touch(bin / "tolvane-foo", 0644);
  touch(path_a / "tolvane-foo");
  auto found = find_subcommand_executable_in("foo", {bin, path_a});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, bin / "tolvane-foo");
}

TEST_F(SearchTest, LinksDirectoriesAndMissingFiles) {
  // Each folder holds a different kind of entry: a directory, a dangling link, then a link to a
  // regular file. The first two are passed over, and the result is the path of the link, not of
  // its target.
  fs::create_directory(bin / "tolvane-foo");
  fs::create_symlink(root / "nowhere", path_a / "tolvane-foo");
  touch(root / "real");
  fs::create_symlink(root / "real", path_b / "tolvane-foo");
  auto found = find_subcommand_executable_in("foo", {bin, path_a, path_b});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, path_b / "tolvane-foo");

  auto missing = find_subcommand_executable_in("bar", {bin, path_a, path_b});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Subcommand tolvane-bar not found");
  EXPECT_EQ(missing.error().variant(), "SubcommandNotFound");
  EXPECT_EQ(missing.error().cause(), nullptr);
}

TEST_F(SearchTest, NamesThatLeaveTheFolderAreNotFound) {
  // These entries exist so that simply joining the folder, prefix and name would reach a real file
  // for "x/evil" and for ".".
  fs::create_directories(bin / "tolvane-x");
  touch(bin / "tolvane-x" / "evil");
  touch(bin / "tolvane-.");
  // The explicit length of 3 keeps the NUL byte; built from the literal alone, the string would
  // end after "a".
  for (const std::string& name : std::vector<std::string>{"x/evil", ".", "..", std::string("a\0b", 3)}) {
    EXPECT_FALSE(find_subcommand_executable_in(name, {bin})) << name;
  }
}

TEST_F(SearchTest, EmptyDirectoryMeansTheCurrentOne) {
  touch(path_a / "tolvane-here");
  const fs::path saved = fs::current_path();
  fs::current_path(path_a);
  auto found = find_subcommand_executable_in("here", {bin, ""});
  auto names = drain(SubcommandExecutables({""}));
  // The working directory is restored before the assertions, because a failing ASSERT returns at
  // once and would leave the process inside a folder that TearDown removes.
  fs::current_path(saved);
  ASSERT_TRUE(found);
  // The empty entry adds no "./" in front of the file name.
  EXPECT_EQ(*found, fs::path("tolvane-here"));
  EXPECT_EQ(names, (std::vector<std::string>{"here"}));
}

// The launch walks TOLVANE_HOME's bin folder and PATH as text; it must find
// what the path objects of subcommand_search_dirs() find.
TEST_F(SearchTest, LaunchLookupAlongPathFindsWhatTheSearchDirsFind) {
  touch(bin / "tolvane-home", 0644);
  touch(path_a / "tolvane-home");
  fs::create_directory(path_a / "tolvane-dir");
  touch(path_b / "tolvane-dir");
  touch(path_b / "tolvane-slash");
  touch(root / "tolvane-cwd");
  const fs::path saved = fs::current_path();
  const char* saved_path = std::getenv("PATH");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // PATH.
  const std::optional<std::string> old_path = saved_path ? std::optional<std::string>(saved_path) : std::nullopt;
  fs::current_path(root);
  ::setenv("TOLVANE_HOME", root.c_str(), 1);
  // Gives four entries: a missing folder, an empty one from the double colon, then path_a and
  // path_b, each with a trailing slash.
  const std::string path_value = (root / "missing").string() + "::" + path_a.string() + "/:" + path_b.string() + "/";
  ::setenv("PATH", path_value.c_str(), 1);
  struct Case {
    const char* command;
    std::optional<fs::path> found;
  };
  const std::vector<Case> cases = {
      {"home", bin / "tolvane-home"},           // the home's bin folder first, execute bit or not
      {"dir", path_b / "tolvane-dir"},          // a folder of that name is passed over
      {"slash", path_b / "tolvane-slash"},      // an entry ending in "/" gets no second one
      {"cwd", fs::path("tolvane-cwd")},         // an empty entry is the current folder
      {"nowhere", std::nullopt},
      {"../tolvane-cwd", std::nullopt},
  };
  for (const Case& c : cases) {
    auto launched = find_subcommand_executable(c.command);
    auto searched = find_subcommand_executable_in(c.command, subcommand_search_dirs());
    if (c.found) {
      ASSERT_TRUE(launched) << c.command << ": " << launched.error().message();
      // Compares the raw text, because path equality works on components and would treat
      // "b//tolvane-slash" and "b/tolvane-slash" as equal.
      EXPECT_EQ(launched->native(), c.found->native()) << c.command;
      ASSERT_TRUE(searched) << c.command;
      EXPECT_EQ(*searched, *launched) << c.command;
    } else {
      ASSERT_FALSE(launched) << c.command;
      EXPECT_EQ(launched.error().message(), "Subcommand tolvane-" + std::string(c.command) + " not found");
      EXPECT_FALSE(searched) << c.command;
    }
  }
  fs::current_path(saved);
  ::unsetenv("TOLVANE_HOME");
  if (old_path) ::setenv("PATH", old_path->c_str(), 1);
}

TEST_F(SearchTest, ListingYieldsRegularMatchingFiles) {
  touch(bin / "tolvane-a");
  touch(bin / "x-tolvane-b");
  touch(bin / "tolvane");
  touch(bin / "readme");
  touch(bin / "tolvane-noexec", 0644);
  fs::create_directory(bin / "tolvane-dir");
  // Of the seven entries only two qualify: the name must match from its start, and the entry must
  // be a regular file, whatever its execute bits.
  fs::create_symlink(root / "nowhere", bin / "tolvane-broken");
  EXPECT_EQ(listing(bin), (std::vector<std::string>{"a", "noexec"}));
}

TEST_F(SearchTest, ListingGoesThroughEveryDirectoryInOrder) {
  touch(bin / "tolvane-one");
  touch(path_a / "tolvane-one");
  touch(path_b / "tolvane-two");
  ::chmod(path_a.c_str(), 0);
  const bool can_read_anyway = ::access(path_a.c_str(), R_OK) == 0;  // root
  // The missing folder, the plain file given as a folder and, without read access, path_a
  // contribute nothing, yet the walk goes on to path_b.
  auto names = drain(SubcommandExecutables({bin, root / "missing", path_a, bin / "tolvane-one", path_b}));
  ::chmod(path_a.c_str(), 0755);
  if (can_read_anyway) {
    EXPECT_EQ(names, (std::vector<std::string>{"one", "one", "two"}));
  } else {
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  }
  // With path_a readable again, "one" appears twice: names are not deduplicated across folders.
  EXPECT_EQ(drain(SubcommandExecutables({bin, path_a, path_b})), (std::vector<std::string>{"one", "one", "two"}));
}

}  // namespace
}  // namespace tolvane::launcher
