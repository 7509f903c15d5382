/*
 * Checks the package index formats and the choice of a version from them. Index files are a run of
 * JSON objects, one per published version, which are parsed to entries and then filtered by a
 * version requirement. The tests cover the accepted layout, the exact position in parse errors,
 * reading from disk and the ranking of candidates. The last ones cover the per-platform summary
 * and the check on names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "registry/index_file.h"

namespace tolvane::registry {
namespace {

// Both helpers dereference the parse result unchecked, so they are for valid literals only.
semver::Version v(const char* text) { return *semver::Version::parse(text); }
semver::VersionReq req(const char* text) { return *semver::VersionReq::parse(text); }

// Builds one entry without a trailing newline, so callers decide what separates the objects. The
// error columns expected below depend on this exact spacing: with version 1.0.0 and the defaults
// the text is 61 characters long.
std::string line(const char* vers, bool yanked = false, const char* cksum = "c") {
  return std::string(R"({"name": "n", "vers": ")") + vers + R"(", "cksum": ")" + cksum +
         R"(", "yanked": )" + (yanked ? "true" : "false") + "}";
}

TEST(ParseIndexEntries, WhitespaceBetweenObjectsIsFree) {
  // The third text has no separator at all, which shows that objects end at their closing brace
  // and not at a line end.
  for (const std::string& text : {line("1.0.0") + "\n" + line("1.0.1") + "\n", line("1.0.0") + "\n\n" + line("1.0.1"),
                                  line("1.0.0") + line("1.0.1"), "  " + line("1.0.0") + " \t\r\n " + line("1.0.1")}) {
    auto entries = parse_index_entries(text);
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 2U);
    EXPECT_EQ((*entries)[1].version, v("1.0.1"));
  }
  EXPECT_TRUE(parse_index_entries("")->empty());
  EXPECT_TRUE(parse_index_entries(" \n\n")->empty());
}

TEST(ParseIndexEntries, FieldsInAnyOrderUnknownKeysIgnored) {
  auto entries = parse_index_entries(R"({"yanked": true, "deps": [], "cksum": "abc", "vers": "2.0.0-rc.1+b5", "name": "x-p"})");
  ASSERT_TRUE(entries);
  // Compares the whole entry, so the pre-release and build parts of the version must survive
  // parsing as well.
  EXPECT_EQ((*entries)[0], (IndexEntry{"x-p", v("2.0.0-rc.1+b5"), "abc", true}));
}

TEST(ParseIndexEntries, OneBadObjectFailsTheFile) {
  // A missing field is noticed only when the object closes, so column 44 is the closing brace of
  // the second line. In that case and the "5" one a good entry comes first, and it is not
  // returned.
  const std::pair<std::string, std::string> cases[] = {
      {line("1.0.0") + "\n" + R"({"name": "n", "vers": "1.0.0", "cksum": "c"})",
       "missing field `yanked` at line 2 column 44"},
      {R"({"name": "n", "name": "m", "vers": "1.0.0", "cksum": "c", "yanked": false})", "duplicate field `name`"},
      {line("1.0"), ""},
      {line("1.0.0") + " 5", "invalid type"},
      {"{", "EOF"},
  };
  for (const auto& [text, fragment] : cases) {
    auto entries = parse_index_entries(text);
    ASSERT_FALSE(entries) << text;
    EXPECT_NE(entries.error().message().find(fragment), std::string::npos) << entries.error().message();
  }
}

// A failure on a late line of a long file is reported at its own line and
// column (lines are counted only for the error, never for lines read well).
TEST(ParseIndexEntries, FailuresOnLateLinesNameTheirLineAndColumn) {
  std::string good;
  for (int i = 0; i < 3000; ++i) good += line(("1.0." + std::to_string(i)).c_str()) + "\n";
  EXPECT_EQ(parse_index_entries(good)->size(), 3000U);
  const std::pair<std::string, std::string> cases[] = {
      {good + R"({"name": "n", "vers": "1.0.0", "cksum": "c"})", "missing field `yanked` at line 3001 column 44"},
      {good + "\n\n   x", "expected value at line 3003 column 4"},
      {good + line("1.0.0") + ",\n" + line("1.0.1"), "expected value at line 3001 column 62"},
      {good + line("1.0"), "unexpected end of input while parsing minor version number at line 3001 column 27"},
      {good + R"({"name": "n", "vers": "1.0.0", "cksum": "c", "yanked": false)", "EOF while parsing an object at line 3001 column 60"},
      {good + "{\n\"name\": \"n\",\n\"vers\": 1}", "invalid type: integer `1`, expected a string at line 3003 column 9"},
  };
  for (const auto& [text, message] : cases) {
    auto entries = parse_index_entries(text);
    ASSERT_FALSE(entries) << message;
    EXPECT_EQ(entries.error().message(), message);
  }
}

TEST(ReadPackageIndexFile, ReadErrorsNameThePath) {
  auto missing = read_package_index_file("/nonexistent/dir/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read package index file /nonexistent/dir/file");
  // The path is in the message and the system's reason is kept apart as the cause.
  EXPECT_EQ(missing.error().cause_messages(), std::vector<std::string>{"No such file or directory (os error 2)"});

  const auto path = std::filesystem::temp_directory_path() / ("index-file-test-" + std::to_string(::getpid()));
  // A good first line followed by an unfinished object: the file can be read, so the error must
  // come from parsing and not use the read message.
  std::ofstream(path) << line("1.0.0") << "\n{";
  auto bad = read_package_index_file(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("Failed to read"), std::string::npos);
  // Opening again truncates the file, which leaves a single good entry.
  std::ofstream(path) << line("1.0.0");
  EXPECT_EQ(read_package_index_file(path)->size(), 1U);
  std::filesystem::remove(path);
}

// Builds entries that share the name "n". List order is kept, and it matters because ties are
// settled by position.
std::vector<IndexEntry> entries(std::initializer_list<std::tuple<const char*, bool, const char*>> list) {
  std::vector<IndexEntry> out;
  for (const auto& [vers, yanked, cksum] : list) out.push_back({"n", v(vers), cksum, yanked});
  return out;
}

// The checksum serves as the identity of an entry, since several rows hold versions that are equal
// or differ only in build metadata.
TEST(SelectMatchingVersion, Cases) {
  struct Case {
    std::vector<IndexEntry> entries;
    const char* requirement;
    const char* chosen_checksum;  // nullptr: no match
  };
  // Yanked entries are skipped, and a pre-release matches only if the requirement names one: in
  // the first row 1.0.1 is yanked and 1.1.0-beta.1 is a pre-release, so 1.0.0 wins. Build metadata
  // is ignored for matching but ranks candidates: numbers compare by value (10 above 2), letters
  // rank above numbers, and some metadata above none. Among full equals the later entry wins.
  const Case cases[] = {
      {entries({{"1.0.0", false, "a"}, {"1.1.0-beta.1", false, "b"}, {"1.0.1", true, "c"}}), "^1.0.0", "a"},
      {entries({{"1.0.0", false, "a"}, {"1.0.0", false, "b"}}), "*", "b"},
      {entries({{"1.0.0+build.10", false, "a"}, {"1.0.0+build.2", false, "b"}}), "*", "a"},
      {entries({{"1.0.0+build.2", false, "a"}, {"1.0.0+build.10", false, "b"}}), "*", "b"},
      {entries({{"1.0.0+9", false, "a"}, {"1.0.0+a", false, "b"}}), "*", "b"},
      {entries({{"1.0.0", false, "a"}, {"1.0.0+x", false, "b"}}), "=1.0.0", "b"},
      {entries({{"1.0.0", true, "a"}}), "=1.0.0", nullptr},
      {entries({{"2.0.0-rc.1", false, "a"}, {"1.9.0", false, "b"}}), "*", "b"},
      {entries({{"2.0.0-rc.1", false, "a"}, {"2.0.0-rc.2", false, "b"}}), ">=2.0.0-rc.1", "b"},
      {entries({}), "*", nullptr},
  };
  for (const Case& c : cases) {
    auto chosen = select_matching_version(c.entries, req(c.requirement));
    if (c.chosen_checksum == nullptr) {
      ASSERT_FALSE(chosen) << c.requirement;
      EXPECT_EQ(chosen.error().variant(), "NoMatchingVersion");
      // The expected text goes through the parsed requirement, so it follows the library's own way
      // of printing it.
      EXPECT_EQ(chosen.error().message(),
                "Unable to find version matching '" + req(c.requirement).to_string() + "' in the package index file");
    } else {
      ASSERT_TRUE(chosen) << c.requirement;
      EXPECT_EQ(chosen->checksum, c.chosen_checksum) << c.requirement;
    }
  }
}

// Each message carries the version it is about; the last one says "version" where the failed
// search above says "version matching".
TEST(IndexFileError, UnusedVariantsKeepTheirMessages) {
  EXPECT_EQ(version_already_exists(v("1.0.0")).message(), "The version '1.0.0' already exists in the package index file");
  EXPECT_EQ(version_already_yanked(v("1.0.0")).message(), "The version '1.0.0' has already been yanked");
  EXPECT_EQ(version_not_yanked(v("1.0.0")).message(),
            "The version '1.0.0' has not been yanked and so cannot be unyanked");
  EXPECT_EQ(version_does_not_exist(v("1.0.0")).message(), "Unable to find version '1.0.0' in the package index file");
}

TEST(PlatformIndex, NamesComeOutSortedAndVersionsParsed) {
  // "b" comes first in the text but second in the result. Extra keys are ignored both inside a
  // package and beside "packages".
  auto index = platform_index_from_json(nlohmann::json::parse(
      R"({"packages": {"b": {"latest_version": "1.0.0"}, "a": {"latest_version": "2.0.0-x", "extra": 1}}, "other": 5})"));
  ASSERT_TRUE(index) << index.error().message();
  ASSERT_EQ(index->packages.size(), 2U);
  EXPECT_EQ(index->packages.begin()->first, "a");
  EXPECT_EQ(index->packages.at("a"), v("2.0.0-x"));
  // "1" is not a full three-part version, and one such package fails the whole index.
  EXPECT_FALSE(platform_index_from_json(nlohmann::json::parse(R"({"packages": {"a": {"latest_version": "1"}}})")));
  EXPECT_EQ(platform_index_from_json(nlohmann::json::parse("{}")).error().message(), "missing field `packages`");
}

TEST(CheckIndexName, RefusesNamesThatCannotNameAFile) {
  // The last name contains a zero byte and needs its explicit length of 3; built from the bare
  // literal, the view would end after "a" and be a good name.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("/a"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(check_index_name(bad)) << bad;
  }
  // Only the exact names "." and ".." are special, so three dots or a leading dot pass. A
  // backslash is an ordinary character here, not a separator.
  for (std::string_view good : {"tolvane-x-x86_64-unknown-linux-gnu", "...", ".hidden", "a b", "a\\b"}) {
    EXPECT_TRUE(check_index_name(good)) << good;
  }
  EXPECT_EQ(check_index_name("../x").error().message(), "Invalid name \"../x\" in the package index");
}

}  // namespace
}  // namespace tolvane::registry
