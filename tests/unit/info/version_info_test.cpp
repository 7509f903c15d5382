/*
 * Checks how the data of a build turns into text, a JSON record and printed output. The fixed
 * values from sample are rendered by each function and compared with SAMPLE_TEXT and
 * SAMPLE_RECORD, which spell out the same values again, so the three must be changed together. A
 * separate test looks at what from_build reports for the running program.
 */
#include "info/version_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace tolvane::info {
namespace {

using testing::capture_stdout;

VersionInfo sample() {
  return VersionInfo{
      .name = "tolvane",
      .version = "8.2.0",
      .commit_hash = "4e1f0c2b9a7d3e5f6a8b0c1d2e3f4a5b6c7d8e9f",
      .commit_date = "2026-04-21",
      .host = "x86_64-unknown-linux-gnu",
      .build_timestamp = "2026-04-21T14:10:36.571810011Z",
      .classification = "tol-external",
      .dependencies = std::nullopt,
  };
}

// The first line shortens the commit hash to its first 7 digits; the whole hash follows on a line
// of its own.
constexpr const char* SAMPLE_TEXT =
    "tolvane 8.2.0 (4e1f0c2 2026-04-21)\n"
    "commit-hash: 4e1f0c2b9a7d3e5f6a8b0c1d2e3f4a5b6c7d8e9f\n"
    "commit-date: 2026-04-21\n"
    "host: x86_64-unknown-linux-gnu\n"
    "build-timestamp: 2026-04-21T14:10:36.571810011Z\n"
    "classification: tol-external\n";

constexpr const char* SAMPLE_RECORD =
    R"({"build_timestamp":"2026-04-21T14:10:36.571810011Z","classification":"tol-external",)"
    R"("commit_date":"2026-04-21","commit_hash":"4e1f0c2b9a7d3e5f6a8b0c1d2e3f4a5b6c7d8e9f",)"
    R"("dependencies":null,"host":"x86_64-unknown-linux-gnu","name":"tolvane","version":"8.2.0"})";

TEST(VersionInfo, TextHasSixLines) { EXPECT_EQ(fmt_version_info(sample()), SAMPLE_TEXT); }

TEST(VersionInfo, RecordMembersInNameOrder) { EXPECT_EQ(version_info_to_json(sample()).dump(), SAMPLE_RECORD); }

TEST(VersionInfo, AbsentClassificationAndPresentDependencies) {
  auto info = sample();
  info.classification.reset();
  // A brace list of pairs that begin with strings becomes a JSON object, so the first dependency
  // is an object, whose keys come out sorted, and the second a plain string.
  info.dependencies = std::vector<nlohmann::json>{nlohmann::json{{"b", 1}, {"a", 2}}, "x"};
  // The text form writes N/A for an absent classification, while the record below holds null.
  EXPECT_THAT(fmt_version_info(info), ::testing::EndsWith("\nclassification: N/A\n"));
  const auto record = version_info_to_json(info);
  EXPECT_TRUE(record["classification"].is_null());
  EXPECT_EQ(record["dependencies"].dump(), R"([{"a":2,"b":1},"x"])");
}

TEST(VersionInfo, BuildValues) {
  const auto info = VersionInfo::from_build();
  // The name, version, classification and host are fixed and must follow a change of the build
  // settings. The hash, date and time differ between builds, so only their form is checked.
  EXPECT_EQ(info.name, "tolvane");
  EXPECT_EQ(info.version, "8.2.0");
  EXPECT_EQ(info.classification, "tol-external");
  EXPECT_FALSE(info.dependencies.has_value());
  EXPECT_EQ(info.host, "x86_64-unknown-linux-gnu");
  EXPECT_THAT(info.commit_hash, ::testing::MatchesRegex("[0-9a-f]{40}"));
  EXPECT_THAT(info.commit_date, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}"));
  EXPECT_THAT(info.build_timestamp,
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{9}Z"));
}

TEST(VersionInfo, PrintByMode) {
  // The formatted text already ends in a line end, and printing adds one more, so an empty line
  // follows.
  EXPECT_EQ(capture_stdout([] { print_version(*testing::text_output(), sample()); }), std::string(SAMPLE_TEXT) + "\n");
  EXPECT_EQ(capture_stdout([] { print_version(*testing::json_output(), sample()); }),
            std::string(R"({"type":"info","data":)") + SAMPLE_RECORD + "}\n");
  // Without the overhead the record is printed by itself, with no type or data member around it.
  EXPECT_EQ(capture_stdout([] { print_version(*testing::json_output(true), sample()); }),
            std::string(SAMPLE_RECORD) + "\n");
}

}  // namespace
}  // namespace tolvane::info
