/*
 * Checks the records that describe commands: their JSON form, the name filter, and the part filled
 * in from installed packages. The first tests work on values in memory. The later ones use a
 * fixture that points TOLVANE_HOME at a temporary home, where a test lays out package folders by
 * hand and then looks commands up in them. The layout has to be written before the lookup, and the
 * environment variable is shared by the whole process, so the fixture puts its old value back
 * after each test.
 */
#include "commands/command_info.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/tempdir.h"
#include "platform/platform.h"

namespace tolvane::commands {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid semantic version.
semver::Version v(std::string_view text) { return *semver::Version::parse(text); }

TEST(CommandInfoList, NoRecordsGiveAnEmptyArray) {
  EXPECT_EQ(command_info_list_value({}).dump(), R"({"commands":[]})");
}

// Absent fields show in two ways: `available_version` and `associated_commands` are left out,
// while `description` and `installed_version` are written as null. Build metadata such as "+abc"
// stays in the version text.
TEST(CommandInfoList, MembersInNameOrderAbsentOnesSkippedOrNull) {
  std::vector<CommandInfo> records{
      {.command = "a",
       .available_version = v("2.0.0-rc.1+abc"),
       .installed_version = v("1.0.0"),
       .description = "Tool A",
       .associated_commands = std::vector<std::string>{"b", "c"}},
      {.command = "manual"},
      // An empty list is never written.
      {.command = "z", .associated_commands = std::vector<std::string>{}},
  };
  EXPECT_EQ(command_info_list_value(records).dump(),
            R"({"commands":[)"
            R"({"associated_commands":["b","c"],"available_version":"2.0.0-rc.1+abc","command":"a",)"
            R"("description":"Tool A","installed_version":"1.0.0"},)"
            R"({"command":"manual","description":null,"installed_version":null},)"
            R"({"command":"z","description":null,"installed_version":null}]})");
}

// The filter is looked for inside the name, not the other way round: "tool" is found in "devtool",
// but "device" is not found in "dev". An absent filter lets the name pass.
TEST(CommandInfo, FilterIsACaseSensitiveSubstring) {
  EXPECT_TRUE(passes_filter("device", std::nullopt));
  EXPECT_TRUE(passes_filter("device", std::string()));
  EXPECT_TRUE(passes_filter("device", std::string("dev")));
  EXPECT_TRUE(passes_filter("devtool", std::string("tool")));
  EXPECT_FALSE(passes_filter("device", std::string("Dev")));
  EXPECT_FALSE(passes_filter("dev", std::string("device")));
}

}  // namespace
}  // namespace tolvane::commands

// ---- The installed part, from packages laid out in a temporary home ----

namespace tolvane::commands {
namespace {

namespace fs = std::filesystem;

// Listed for every file a test installs, whatever the file holds. The lookups below therefore
// expect a package to count as installed although its checksums were not computed from its
// contents.
const std::string CHECKSUM(64, 'a');

class InstalledPart : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("commands-test");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    home_ = dir_->path() / "home";
    fs::create_directories(home_ / "bin");
    const char* old = std::getenv("TOLVANE_HOME");
    // Copied before setenv runs, since that call may invalidate the pointer getenv returned.
    // nullopt records that the variable was unset, which TearDown restores by removing it.
    old_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TOLVANE_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("TOLVANE_HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("TOLVANE_HOME");
    }
  }

  // Replaces a file that already exists. The stream is a temporary, so the text is flushed and the
  // file closed before the function returns.
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // An installed package whose list names its manifest and `payload` (paths
  // below the home directory), each of which is created.
  void install(std::string_view package, std::string_view manifest, const std::vector<std::string>& payload) {
    const fs::path dir =
        home_ / "installed" / (std::string(package) + "-" + platform::fmt_platform(platform::current_platform()));
    write(dir / "manifest.json", manifest);
    std::string list = "Filepath,Checksum\nmanifest.json," + CHECKSUM + "\n";
    for (const std::string& file : payload) {
      write(home_ / file, "x");
      // List paths are relative to the package's own folder, two levels below home: from
      // installed/<package>-<platform>, "../../bin/tolvane-foo" leads to bin/tolvane-foo under
      // home.
      list += "../../" + file + "," + CHECKSUM + "\n";
    }
    write(dir / "files", list);
  }

  // As a run of `list` asks it, in a run of its own: a hand-made package
  // writes no new generation of the store.
  static CommandInfo find(CommandInfo record) {
    package::StoreRun run;
    InstalledCommands installed(run);
    return find_installed_command(installed, std::move(record));
  }

  // `extra` is pasted as it stands before the closing brace, so it has to start with a comma, as
  // in `,"description":"Foo tool"`. The doubled braces are fmt's escapes for single ones.
  static std::string manifest(std::string_view name, std::string_view version, std::string_view extra = "") {
    return fmt::format(R"({{"name":"{}","version":"{}","platform":"{}","package-format-version":"1"{}}})", name,
                       version, platform::fmt_platform(platform::current_platform()), extra);
  }

  std::optional<base::TempDir> dir_;
  fs::path home_;
  std::optional<std::string> old_home_;
};

TEST_F(InstalledPart, PackageWithTwoExecutablesNamesTheOtherOne) {
  // Of the five files only two become associated commands. tolvane-foo is the command itself,
  // tolvane-lib lies outside bin, and helper lacks the "tolvane-" prefix. The remaining zed and
  // bar come back sorted, not in list order.
  install("tolvane-foo", manifest("tolvane-foo", "1.2.0", R"(,"description":"Foo tool")"),
          {"bin/tolvane-foo", "bin/tolvane-zed", "bin/tolvane-bar", "lib/tolvane-foo/tolvane-lib", "bin/helper"});
  const CommandInfo foo = find(CommandInfo{.command = "foo", .available_version = v("2.0.0")});
  EXPECT_EQ(foo, (CommandInfo{.command = "foo",
                              .available_version = v("2.0.0"),
                              .installed_version = v("1.2.0"),
                              .description = "Foo tool",
                              .associated_commands = std::vector<std::string>{"bar", "zed"}}));
}

TEST_F(InstalledPart, NotInstalledBrokenOrVersionlessCountAsAbsent) {
  // The executable alone makes no installed package.
  write(home_ / "bin" / "tolvane-manual", "x");
  // The lookup also clears what the record held before: the description "stale" is gone once no
  // package is found.
  EXPECT_EQ(find(CommandInfo{.command = "manual", .description = "stale"}),
            CommandInfo{.command = "manual"});
  // A list that cannot be read: not installed.
  write(home_ / "installed" / ("tolvane-broken-" + platform::fmt_platform(platform::current_platform())) / "files",
        "Filepath,Checksum\na,b,c\n");
  // The row "a,b,c" has three fields under a header of two, which makes the list unreadable.
  EXPECT_EQ(find(CommandInfo{.command = "broken"}), CommandInfo{.command = "broken"});
  // A manifest without a semantic version: installed, version and
  // description unknown.
  install("tolvane-odd", manifest("tolvane-odd", "1.0", R"(,"description":"Odd")"), {"bin/tolvane-odd"});
  // "1.0" lacks the patch number a semantic version needs. The description "Odd" is dropped along
  // with it, though the manifest gives one.
  EXPECT_EQ(find(CommandInfo{.command = "odd"}), CommandInfo{.command = "odd"});
}

// "core" is looked up as package "tolvane", not "tolvane-core". Its executable bin/tolvane has
// nothing after a "tolvane-" prefix, so the associated commands stay absent.
TEST_F(InstalledPart, CoreIsThePackageTolvaneAndItsOwnExecutableHasNoCommandName) {
  install("tolvane", manifest("tolvane", "8.2.0"), {"bin/tolvane"});
  EXPECT_EQ(find(CommandInfo{.command = "core"}),
            (CommandInfo{.command = "core", .installed_version = v("8.2.0")}));
}

TEST_F(InstalledPart, RecordsOnlyForPackagesWithALatestVersion) {
  install("tolvane-a", manifest("tolvane-a", "1.0.0"), {"bin/tolvane-a"});
  package::StoreRun run;
  // The latest versions are keyed by package name, the first list by command name. "gone" has no
  // latest version and yields no record, while "b" and "core" are not installed but still get one
  // without an installed version.
  const auto records = installed_command_infos(run, {"a", "b", "core", "gone"},
                                               {{"tolvane-a", v("1.1.0")}, {"tolvane", v("8.2.1")}, {"tolvane-b", v("0.1.0")}});
  // Fatal on purpose: the lines below index the records and would read past the end if there were
  // fewer.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (CommandInfo{.command = "a", .available_version = v("1.1.0"), .installed_version = v("1.0.0")}));
  EXPECT_EQ(records[1], (CommandInfo{.command = "b", .available_version = v("0.1.0")}));
  EXPECT_EQ(records[2], (CommandInfo{.command = "core", .available_version = v("8.2.1")}));
}

}  // namespace
}  // namespace tolvane::commands
