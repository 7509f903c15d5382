/*
 * Checks what is done when a package to install or upgrade is already there. Each table row gives
 * the mode, the force flag, an optional requirement and the installed and latest versions, and
 * expects an action together with the line to print. The decision is a plain function of these
 * values, so no package store is needed.
 */
#include "commands/install_packages.h"

#include <gtest/gtest.h>

namespace tolvane::commands {
namespace {

// Both helpers dereference the parse result unchecked; the table must hold valid versions and
// requirements.
semver::Version v(const char* text) { return *semver::Version::parse(text); }
semver::VersionReq req(const char* text) { return *semver::VersionReq::parse(text); }

struct DecisionCase {
  const char* name;
  bool upgrade_mode;
  bool force;
  std::optional<const char*> requirement;
  const char* installed;
  const char* latest;
  InstalledAction action;
  // nullopt means that nothing is to be printed, which is checked as strictly as the text.
  std::optional<std::string> line;
};

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, Table) {
  const auto& c = GetParam();
  std::optional<semver::VersionReq> requirement;
  // Without a requirement in the row the optional stays empty, which is a different case from a
  // requirement that matches any version.
  if (c.requirement) requirement = req(*c.requirement);
  const InstalledDecision d =
      decide_installed(c.upgrade_mode, c.force, requirement, "tolvane-foo", v(c.installed), v(c.latest));
  EXPECT_EQ(d.action, c.action);
  EXPECT_EQ(d.line, c.line);
}

// Outside upgrade mode the versions don't matter: "=0.5.0" against an installed 1.0.0 is still
// skipped unless forced. In upgrade mode force reinstalls even from 2.0.0 to 1.0.0, and "=0.9.0"
// moves 1.0.0 down. Without a requirement the versions are ordered: "1.0.0+b1" counts as newer
// than "1.0.0", although semantic version precedence ignores build metadata, and 1.2.0-rc.1 is
// newer than 1.1.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decision,
    ::testing::Values(
        DecisionCase{"install_skips", false, false, std::nullopt, "1.0.0", "2.0.0", InstalledAction::Skip,
                     "tolvane-foo already installed - use '--force' to uninstall and reinstall the command"},
        DecisionCase{"install_skips_with_requirement", false, false, "=0.5.0", "1.0.0", "0.5.0", InstalledAction::Skip,
                     "tolvane-foo already installed - use '--force' to uninstall and reinstall the command"},
        DecisionCase{"install_force_reinstalls", false, true, std::nullopt, "1.0.0", "1.0.0",
                     InstalledAction::Reinstall, "tolvane-foo already installed"},
        DecisionCase{"upgrade_force_reinstalls_silently", true, true, std::nullopt, "2.0.0", "1.0.0",
                     InstalledAction::Reinstall, std::nullopt},
        DecisionCase{"upgrade_requirement_matches_installed", true, false, "=1.0.0", "1.0.0", "1.0.0",
                     InstalledAction::Stop,
                     "Requested version '1.0.0' of tolvane-foo is already installed. Use --force to overwrite."},
        DecisionCase{"upgrade_requirement_older", true, false, "=0.9.0", "1.0.0", "0.9.0", InstalledAction::Reinstall,
                     std::nullopt},
        DecisionCase{"upgrade_newer_available", true, false, std::nullopt, "1.0.0", "1.0.1",
                     InstalledAction::Reinstall, std::nullopt},
        DecisionCase{"upgrade_build_metadata_is_newer", true, false, std::nullopt, "1.0.0", "1.0.0+b1",
                     InstalledAction::Reinstall, std::nullopt},
        DecisionCase{"upgrade_same_version", true, false, std::nullopt, "1.0.0", "1.0.0", InstalledAction::Stop,
                     "tolvane-foo is already the newest version (1.0.0)"},
        DecisionCase{"upgrade_index_older", true, false, std::nullopt, "1.2.0-rc.1", "1.1.0", InstalledAction::Stop,
                     "Installed tolvane-foo (1.2.0-rc.1) is newer than the latest available on the target package "
                     "registry (1.1.0)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::commands
