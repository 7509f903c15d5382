/*
 * Runs the options that answer and then end the program (version, help, changelog, SBOM, licence)
 * and compares both the returned status and the exact text captured from stdout. A test describes
 * its options through with(), hands them to run() and reads the Outcome: an empty optional means
 * the run goes on, a filled one means it ends, with success or with an error. Precedence is pinned
 * by setting several options at once, so that the printed text tells which of them was answered.
 */
#include "app/informational.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "info/changelog.h"
#include "../info/test_support.h"

namespace tolvane::app {
namespace {

namespace testing = info::testing;
using info::CHANGELOG;
using info::changelog_text;
using info::QUICK_GUIDE;
using info::VersionInfo;
using testing::capture_stdout;

// The two layers of `result` mean different things: the outer optional says whether an option was
// answered at all, the inner status whether answering it worked. The outer one has to be checked
// before the inner one is read.
struct Outcome {
  std::optional<base::Status> result;
  std::string printed;
};

// The status is assigned inside the captured lambda, so text and status come from one and the same
// call.
Outcome run(const cli::Opt& opt, const std::shared_ptr<output::Output>& output = testing::text_output()) {
  Outcome outcome;
  outcome.printed = capture_stdout([&] { outcome.result = run_informational_options(opt, VersionInfo::from_build(), output); });
  return outcome;
}

// `set` sees only the common arguments; everything else in the options keeps its default.
cli::Opt with(const std::function<void(cli::CommonArguments&)>& set) {
  cli::Opt opt;
  set(opt.common);
  return opt;
}

TEST(InformationalOptions, NoneSetLetsTheRunGoOn) {
  cli::Opt opt;
  // A flag and a command that do not answer anything by themselves: the outer optional must stay
  // empty, which is not the same as a success.
  opt.detect_proxy = true;
  opt.command = cli::External{{"foo"}};
  const auto outcome = run(opt);
  EXPECT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.printed, "");
}

TEST(InformationalOptions, FirstSetOptionWins) {
  testing::TempHome home;
  // Built from the same build information that run() passes on, so the expectation follows a
  // version change by itself.
  const std::string version_text = fmt_version_info(VersionInfo::from_build()) + "\n";
  const std::string newest = changelog_text(CHANGELOG, false);
  struct Case {
    const char* name;
    std::function<void(cli::CommonArguments&)> set;
    std::string printed;
  };
  // Each case but the plain changelog sets its expected winner together with options that rank
  // below it. The whole output is compared, so a lower option that printed as well would fail the
  // case.
  const Case cases[] = {
      {"version before everything after it",
       [](auto& c) {
         c.show_version = true;
         c.sbom = true;
         c.help_extended = true;
         c.changelog_args.changelog = true;
       },
       version_text},
      {"help subcommand before --help-extended and --license",
       [](auto& c) {
         c.help_command = cli::HelpCommand{};
         c.help_extended = true;
         c.show_license = true;
       },
       std::string(QUICK_GUIDE)},
      {"--help-extended before --license", [](auto& c) {
         c.help_extended = true;
         c.show_license = true;
       },
       std::string(QUICK_GUIDE)},
      {"changelog alone", [](auto& c) { c.changelog_args.changelog = true; }, newest},
      {"full changelog wins over the newest entry",
       [](auto& c) {
         c.changelog_args.changelog = true;
         c.changelog_args.changelog_full = true;
       },
       std::string(CHANGELOG) + "\n"},
  };
  for (const auto& c : cases) {
    const auto outcome = run(with(c.set));
    // Has to stop the test here, as the next line dereferences the optional.
    ASSERT_TRUE(outcome.result.has_value()) << c.name;
    EXPECT_TRUE(outcome.result->has_value()) << c.name;
    EXPECT_EQ(outcome.printed, c.printed) << c.name;
  }
}

TEST(InformationalOptions, JsonArgsComeFirstAndStayPlainText) {
  testing::TempHome home;
  const auto outcome = run(with([](auto& c) {
                             c.json_args = true;
                             c.show_version = true;
                             c.sbom = true;
                           }),
                           testing::json_output());
  // The && keeps an empty optional from being dereferenced.
  ASSERT_TRUE(outcome.result.has_value() && outcome.result->has_value());
  // The line break and two-space indent are part of the expectation, although a JSON output was
  // passed in.
  ASSERT_THAT(outcome.printed, ::testing::StartsWith("{\n  \"flags\": ["));
  ASSERT_THAT(outcome.printed, ::testing::EndsWith("}\n"));
  const auto description = nlohmann::json::parse(outcome.printed);
  EXPECT_EQ(description["arguments"][0]["name"], "modifier");
  // dump() without arguments writes no whitespace, so this comparison does not depend on the
  // indentation checked above.
  EXPECT_EQ(description["arguments"][0]["values"].dump(), R"([{"optional":{"possible":[]}}])");
}

TEST(InformationalOptions, GuideAndChangelogStayPlainInJsonModes) {
  const auto outcome = run(with([](auto& c) { c.help_extended = true; }), testing::json_output());
  EXPECT_EQ(outcome.printed, QUICK_GUIDE);
  // The guide above is run with the default JSON output and the changelog with the flag set, so
  // both variants are met.
  const auto changelog = run(with([](auto& c) { c.changelog_args.changelog = true; }), testing::json_output(true));
  EXPECT_EQ(changelog.printed, changelog_text(CHANGELOG, false));
}

TEST(InformationalOptions, HelpWithTextOrPathFails) {
  // Both flags off is left out, since plain help succeeds in the precedence test. --help-extended
  // is set as well: the failure must not fall through to it and print the guide.
  for (auto [text, path] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
    const auto outcome = run(with([&](auto& c) {
      c.help_command = cli::HelpCommand{cli::HelpOpts{text, path}};
      c.help_extended = true;
    }));
    ASSERT_TRUE(outcome.result.has_value());
    ASSERT_FALSE(outcome.result->has_value());
    EXPECT_EQ(outcome.result->error().message(), HELP_OPTIONS_UNSUPPORTED);
    EXPECT_EQ(outcome.result->error().cause(), nullptr);
    EXPECT_EQ(outcome.printed, "");
  }
}

TEST(InformationalOptions, ErrorsOfSbomAndLicenceEndTheRun) {
  testing::TempHome home;
  const auto sbom = run(with([](auto& c) {
    // The licence is requested too, but the SBOM error must come back: a failed option ends the
    // run instead of passing it to the next.
    c.sbom = true;
    c.show_license = true;
  }));
  ASSERT_FALSE(sbom.result->has_value());
  EXPECT_EQ(sbom.result->error().message(), "Failed to open SBOM gzip file");
  const auto license = run(with([](auto& c) {
    c.show_license = true;
    c.changelog_args.changelog = true;
  }));
  ASSERT_FALSE(license.result->has_value());
  EXPECT_THAT(license.result->error().message(), ::testing::StartsWith("Failed to read license from "));
  EXPECT_EQ(license.printed, "");
}

TEST(InformationalOptions, LicenceInformationOfTheBuild) {
  testing::TempHome home;
  // The input has no identifier or versions and lists the name first. The expected output has both
  // as null, its keys sorted and no spaces, so the file is parsed and written anew, not copied
  // through.
  testing::write_file(home.core_share() / "licenses.json",
                      R"({"base": {"name": "Tolvane", "text": "BASE"}, "ostrel": [], "third-party": []})");
  const auto outcome = run(with([](auto& c) { c.show_license = true; }), testing::json_output(true));
  ASSERT_TRUE(outcome.result->has_value());
  EXPECT_EQ(outcome.printed,
            R"({"base":{"identifier":null,"name":"Tolvane","text":"BASE","versions":null},"ostrel":[],"third-party":[]})"
            "\n");
}

}  // namespace
}  // namespace tolvane::app
