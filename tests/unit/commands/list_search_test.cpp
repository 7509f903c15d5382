/*
 * Compares the exact text of the list and search commands and of the notice about a newer core
 * with what is expected. The first half builds rows by hand and passes them straight to the
 * formatting and comparison functions, so column padding, blank lines and the count line are all
 * part of the result. The second half runs the core update check against a fake package index and
 * captures standard output, which joins the index query, the version comparison and the printed
 * notice.
 */
#include <gtest/gtest.h>

#include "commands/core_update_notice.h"
#include "commands/list.h"
#include "commands/search.h"
#include "output/output.h"
#include "platform/platform.h"
#include "registry/backend.h"

namespace tolvane::commands {
namespace {

// The parse result is dereferenced without a check, so pass only text that is a valid semantic
// version.
semver::Version v(std::string_view text) { return *semver::Version::parse(text); }

TEST(ListText, NoRowsIsOnlyTheCountLine) {
  // With no rows the header and the blank line disappear too; the flag then changes nothing but
  // the word before "command(s)".
  EXPECT_EQ(list_text({}, false), "Found 0 installed command(s)");
  EXPECT_EQ(list_text({}, true), "Found 0 upgradeable command(s)");
}

TEST(ListText, TableBlankLineAndCountAssociatedLinesNotCounted) {
  std::vector<CommandInfo> rows{
      {.command = "a",
       .installed_version = v("1.2.0"),
       .description = "Tool A",
       .associated_commands = std::vector<std::string>{"b"}},
      {.command = "manual"},
  };
  // A column is as wide as its longest cell or header, plus two spaces: "Command" gives 9 and
  // "Version" 9, so a row with no description ends in padding at 18 characters. The associated
  // command b gets its own line indented by three spaces, yet the count stays 2.
  EXPECT_EQ(list_text(rows, false),
            "Command  Version  Description\n"
            "a        1.2.0    Tool A\n"
            "   b              \n"
            "manual            \n"
            "\n"
            "Found 2 installed command(s)");
}

TEST(ListText, OutdatedAddsTheLatestColumn) {
  std::vector<CommandInfo> rows{
      {.command = "tool", .available_version = v("1.1.0-rc.1"), .installed_version = v("1.0.0"), .description = "T"},
  };
  // The pre-release is the longest cell in its column, so "Latest" is padded to 10 + 2 characters.
  EXPECT_EQ(list_text(rows, true),
            "Command  Version  Latest      Description\n"
            "tool     1.0.0    1.1.0-rc.1  T\n"
            "\n"
            "Found 1 upgradeable command(s)");
}

TEST(List, RowsOfAssociatedCommandsAreDropped) {
  // a and b name each other and both must go, so the names have to be gathered from the rows
  // before one is removed; dropping b first would lose the entry that drops a. d stays because it
  // only names e, and nothing names d.
  std::vector<CommandInfo> rows{
      {.command = "a", .associated_commands = std::vector<std::string>{"b"}},
      {.command = "b", .associated_commands = std::vector<std::string>{"a"}},
      {.command = "c"},
      {.command = "d", .associated_commands = std::vector<std::string>{"e"}},
  };
  drop_associated_rows(rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].command, "c");
  EXPECT_EQ(rows[1].command, "d");
}

// A missing version leaves the row's field unset, which is different from an equal version.
struct UpgradeCase {
  std::optional<std::string> installed;
  std::optional<std::string> available;
  bool upgradeable;
  std::string_view status;
};

class VersionComparison : public testing::TestWithParam<UpgradeCase> {};

TEST_P(VersionComparison, OutdatedAndStatusWord) {
  const UpgradeCase& c = GetParam();
  CommandInfo row{.command = "x"};
  if (c.installed) row.installed_version = v(*c.installed);
  if (c.available) row.available_version = v(*c.available);
  EXPECT_EQ(is_upgradeable(row), c.upgradeable);
  EXPECT_EQ(status_word(row), c.status);
}

// The pre-release 1.1.0-rc.1 ranks above 1.0.0 but below 1.1.0, so it upgrades the first and not
// the second. Build metadata counts here: 1.1.0+build is newer than 1.1.0. A row lacking either
// version is not upgradeable, and the installed one alone decides between "Installed" and "Not
// installed".
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionComparison,
    testing::Values(UpgradeCase{"1.2.0", "1.2.0", false, "Installed"},
                    UpgradeCase{"1.2.0", "1.3.0", true, "Upgradeable"},
                    UpgradeCase{"2.0.0", "1.9.0", false, "Installed"},
                    UpgradeCase{"1.0.0", "1.1.0-rc.1", true, "Upgradeable"},
                    UpgradeCase{"1.1.0", "1.1.0-rc.1", false, "Installed"},
                    UpgradeCase{"1.1.0", "1.1.0+build", true, "Upgradeable"},
                    UpgradeCase{std::nullopt, "1.0.0", false, "Not installed"},
                    UpgradeCase{"1.0.0", std::nullopt, false, "Installed"}));

TEST(SearchText, TableWithStatusWordsThenTheCount) {
  std::vector<CommandInfo> rows{
      {.command = "core", .available_version = v("8.2.0"), .installed_version = v("8.2.0")},
      {.command = "fresh", .available_version = v("0.1.0")},
      {.command = "old", .available_version = v("1.3.0"), .installed_version = v("1.2.0")},
  };
  // The absent installed version of "fresh" becomes 9 + 2 blanks, which keeps its latest version
  // under the right header.
  EXPECT_EQ(search_text(rows),
            "Command  Installed  Latest  Status\n"
            "core     8.2.0      8.2.0   Installed\n"
            "fresh               0.1.0   Not installed\n"
            "old      1.2.0      1.3.0   Upgradeable\n"
            "\n"
            "Found 3 installable command(s)");
  EXPECT_EQ(search_text({}), "Found 0 installable command(s)");
}

TEST(CoreUpdateNotice, OnlyForANewerCore) {
  const auto running = v("8.2.0");
  // The last argument adds "(core)" to the text and has no part in deciding whether there is a
  // notice.
  EXPECT_EQ(core_update_notice(v("8.2.1"), running, false),
            "\nA new version of tolvane is available. Please run: tolvane self-upgrade");
  EXPECT_EQ(core_update_notice(v("9.0.0"), running, true),
            "\nA new version of tolvane (core) is available. Please run: tolvane self-upgrade");
  // Build metadata ranks above none.
  EXPECT_TRUE(core_update_notice(v("8.2.0+abc"), running, false));
  EXPECT_FALSE(core_update_notice(v("8.2.0"), running, false));
  EXPECT_FALSE(core_update_notice(v("8.1.9"), running, true));
  EXPECT_FALSE(core_update_notice(v("8.3.0-beta.1"), v("8.3.0"), false));
}

// This literal has to change with the core's version, and so do the versions in the
// CoreUpdateCheck tests, whose check takes no running version as an argument.
TEST(CoreUpdateNotice, RunningVersionIsTheBuildsOwn) { EXPECT_EQ(core_version(), v("8.2.0")); }

}  // namespace
}  // namespace tolvane::commands

// ---- The core update check against a package index ----

namespace tolvane::commands {
namespace {

// An index that knows only the core, at one version, or fails every query.
class CoreOnlyIndex : public registry::RegistryBackend {
 public:
  explicit CoreOnlyIndex(std::optional<std::string> core) : core_(std::move(core)) {}

  registry::RegistryResult<registry::ResolvedPackage> find_package_version(
      const std::string& name, const platform::Platform& platform, const semver::VersionReq& requirement) const override {
    // Recorded before either failure can return, so a test can see which name was asked for
    // whatever the answer was.
    asked_ = name;
    if (!core_) return registry::fail(registry::RegistryError::unexpected_error("down"));
    // The requirement is really applied rather than ignored, which is what turns a pre-release
    // core into "not found".
    if (!requirement.matches(v(*core_))) return registry::fail(registry::RegistryError::package_not_found_in_registry());
    return registry::ResolvedPackage{registry::IndexEntry{"tolvane-x", v(*core_), "", false}, name, platform};
  }
  // This query and the ones below refuse, so a notice can come only from find_package_version.
  registry::RegistryResult<registry::LatestVersions> latest_versions(std::set<std::string>,
                                                                     const platform::Platform&) const override {
    return registry::fail(registry::RegistryError::operation_not_supported());
  }
  registry::RegistryResult<std::vector<std::string>> list_packages(const platform::Platform&) const override {
    return registry::fail(registry::RegistryError::operation_not_supported());
  }
  registry::RegistryResult<std::vector<std::string>> list_packages_for_current_platform() const override {
    return registry::fail(registry::RegistryError::operation_not_supported());
  }
  registry::RegistryResult<std::filesystem::path> download_package(const registry::ResolvedPackage&,
                                                                   const std::filesystem::path&,
                                                                   output::ProgressReporter*) const override {
    return registry::fail(registry::RegistryError::operation_not_supported());
  }

  // Mutable because the overridden query is const but has to record its argument.
  mutable std::string asked_;

 private:
  std::optional<std::string> core_;
};

std::string checked_output(const CoreOnlyIndex& index, bool json) {
  const auto output = output::Output::create(output::OutputFlags{.json_output = json});
  // Capturing starts after the output object exists and ends right after the check, so nothing
  // else is in the returned text. Each capture must be ended before the next one starts.
  testing::internal::CaptureStdout();
  check_core_update(index, platform::current_platform(), *output);
  return testing::internal::GetCapturedStdout();
}

TEST(CoreUpdateCheck, NoticeForANewerCoreReleaseOnly) {
  CoreOnlyIndex newer("8.2.1");
  // The printed line ends in a newline that core_update_notice itself does not return.
  EXPECT_EQ(checked_output(newer, false), "\nA new version of tolvane is available. Please run: tolvane self-upgrade\n");
  EXPECT_EQ(newer.asked_, "tolvane");
  EXPECT_EQ(checked_output(CoreOnlyIndex("8.2.0"), false), "");
  // A pre-release never matches the any-version requirement.
  EXPECT_EQ(checked_output(CoreOnlyIndex("8.3.0-beta.1"), false), "");
}

TEST(CoreUpdateCheck, AFailingIndexMeansNoNotice) { EXPECT_EQ(checked_output(CoreOnlyIndex(std::nullopt), false), ""); }

}  // namespace
}  // namespace tolvane::commands
