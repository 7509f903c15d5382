/*
 * Checks the reading of install sets, documents that map command names to version requirements.
 * Tests on files cover the choice of reader by extension and the errors for names and I/O, while
 * tests on text go straight to the parser with a format. Both readers are held to the same
 * document shape, with differences in how YAML types its plain scalars. The last tests cover error
 * positions and the size limit that counts YAML aliases as expanded. Error texts are compared
 * together with their causes, since the detail often lies in a cause.
 */
#include "commands/install_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tolvane::commands {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own and removes it with all its contents afterwards.
class InstallSetFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests apart when several run at once in separate
    // processes.
    dir_ = fs::temp_directory_path() / ("install-set-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path dir_;
};

// Joins the message and its causes with " | ". An exact comparison with the result therefore also
// shows that there is no further cause.
std::string chain(const base::Error& error) {
  std::string out = error.message();
  for (const auto& cause : error.cause_messages()) out += " | " + cause;
  return out;
}

TEST(PathExtension, Table) {
  struct Case {
    const char* path;
    std::optional<std::string> extension;
  };
  // Only the last dot of the last path component counts: "set.tar.yaml" gives "yaml", and the dot
  // in "a.b/" plays no part. A leading dot starts a name, not an extension. A trailing "/" or "/."
  // is passed over, and the case is kept as written.
  const Case cases[] = {
      {"set.json", "json"},     {"dir/set.JSON", "JSON"},
      {"a.b/set.yml", "yml"},   {"set.tar.yaml", "yaml"},
      {"set", std::nullopt},    {".json", std::nullopt},
      {"dir/..", std::nullopt}, {"", std::nullopt},
      {"/", std::nullopt},      {"set.", ""},
      {"set.json/", "json"},    {"set.json/.", "json"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_extension(c.path), c.extension) << c.path;
}

TEST_F(InstallSetFile, ExtensionsChooseTheReaderCaseInsensitively) {
  const std::string json = R"({"version": "1", "commands": {"foo": "1.2.3"}})";
  const std::string yaml = "version: '1'\ncommands:\n  foo: 1.2.3\n";
  for (const auto& [name, text] : {std::pair{"set.JSON", json}, std::pair{"set.json", json}, std::pair{"set.yml", yaml},
                                   std::pair{"set.YAML", yaml}, std::pair{"set.Yaml", yaml}}) {
    auto set = read_install_set(write(name, text));
    ASSERT_TRUE(set) << name << ": " << chain(set.error());
    ASSERT_EQ(set->size(), 1u);
    // A bare version becomes a caret requirement, so "1.2.3" reads back as "^1.2.3". In YAML it
    // needs no quotes, because two dots keep it from being a number.
    EXPECT_EQ(set->at("foo").to_string(), "^1.2.3");
  }
}

TEST_F(InstallSetFile, NameAndExtensionErrors) {
  auto toml = read_install_set(write("set.TOML", "x"));
  ASSERT_FALSE(toml);
  // The extension is reported as the user wrote it, in capitals, even though matching ignores
  // case.
  EXPECT_EQ(chain(toml.error()), "Unrecognised file extension: TOML");

  const fs::path bare = write("set", "{}");
  auto none = read_install_set(bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(chain(none.error()), "Unable to get extension for: " + bare.string());

  auto dotfile = read_install_set(write(".json", "{}"));
  ASSERT_FALSE(dotfile);
  EXPECT_EQ(dotfile.error().message(), "Unable to get extension for: " + (dir_ / ".json").string());

  const fs::path missing = dir_ / "missing.json";
  auto unreadable = read_install_set(missing);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "Failed to read: " + missing.string());
  // Fatal, because the next line dereferences the cause.
  ASSERT_NE(unreadable.error().cause(), nullptr);
  EXPECT_EQ(unreadable.error().cause()->message(), "No such file or directory (os error 2)");
}

// On Linux a folder can be opened for reading and fails at the first read. The failure thus
// surfaces while parsing, with "Failed to parse" as the message and not "Failed to read" as for a
// missing file.
TEST_F(InstallSetFile, ReadingAFolderIsAParseFailureOverTheIoError) {
  fs::create_directories(dir_ / "d.json");
  auto set = read_install_set(dir_ / "d.json");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "Failed to parse '" + (dir_ / "d.json").string() + "' as JSON");
}

// Byte order puts capitals first, so "Alpha" comes before "any". Requirements with an operator
// keep it, and an unknown member such as "description" is skipped whatever its value holds.
TEST(InstallSetDocument, EntriesComeBackInByteOrderWithCaretForBareVersions) {
  auto set = parse_install_set(
      R"({"commands": {"zeta": "=0.4.0", "Alpha": "~1.2", "beta": ">=1.0, <2.0", "any": "*"}, "version": "1",
          "description": {"ignored": [1, 2]}})",
      InstallSetFormat::Json);
  ASSERT_TRUE(set) << chain(set.error());
  std::vector<std::string> names;
  for (const auto& [name, req] : *set) names.push_back(name + " " + req.to_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha ~1.2", "any *", "beta >=1.0, <2.0", "zeta =0.4.0"}));
  // "=" pins the exact version: 0.4.0 matches and 0.4.1 does not.
  EXPECT_TRUE(set->at("zeta").matches(*semver::Version::parse("0.4.0")));
  EXPECT_FALSE(set->at("zeta").matches(*semver::Version::parse("0.4.1")));
}

// No commands is a valid set, not an error; only a missing "commands" field is refused.
TEST(InstallSetDocument, EmptyCommandsGiveAnEmptySet) {
  for (auto [text, format] : {std::pair{R"({"version":"1","commands":{}})", InstallSetFormat::Json},
                              std::pair{"version: 1\ncommands: {}\n", InstallSetFormat::Yaml}}) {
    auto set = parse_install_set(text, format);
    ASSERT_TRUE(set) << chain(set.error());
    EXPECT_TRUE(set->empty());
  }
}

struct ShapeCase {
  const char* name;
  InstallSetFormat format;
  const char* text;
  const char* error;  // substring of the reader's message; nullptr: accepted
};

class InstallSetShape : public ::testing::TestWithParam<ShapeCase> {};

// Looks for the expected text anywhere in the message and its causes, so a row need not spell out
// the surrounding context or position.
TEST_P(InstallSetShape, ReaderVerdict) {
  const auto& c = GetParam();
  auto set = parse_install_set(c.text, c.format);
  if (c.error == nullptr) {
    // gtest evaluates the streamed text only when the check fails, so error() is not called on a
    // set that was read.
    EXPECT_TRUE(set) << chain(set.error());
    return;
  }
  ASSERT_FALSE(set);
  EXPECT_NE(chain(set.error()).find(c.error), std::string::npos) << chain(set.error());
}

constexpr auto J = InstallSetFormat::Json;
constexpr auto Y = InstallSetFormat::Yaml;

// JSON needs the version as a string, while YAML takes a plain 1 as well as a quoted one.
// Requirements must be strings in both: plain 1.2 is a float in YAML and is refused, quoted '1.2'
// is accepted, and so are plain 1.2.3 and ^1.2, which are not numbers. In the alias case each
// level has ten times the scalars of the one before: 10 in "a", 100 in "b", up to 10,000,000 in
// "g".
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallSetShape,
    ::testing::Values(
        ShapeCase{"json_numeric_version", J, R"({"version": 1, "commands": {}})", "invalid type: integer `1`"},
        ShapeCase{"yaml_plain_version", Y, "version: 1\ncommands: {}", nullptr},
        ShapeCase{"yaml_quoted_version", Y, "version: \"1\"\ncommands: {}", nullptr},
        ShapeCase{"unknown_version", J, R"({"version": "2", "commands": {}})", "unknown variant `2`, expected `1`"},
        ShapeCase{"yaml_unknown_version", Y, "version: 2\ncommands: {}", "unknown variant `2`, expected `1`"},
        ShapeCase{"missing_version", J, R"({"commands": {}})", "missing field `version`"},
        ShapeCase{"duplicate_version", J, R"({"version": "1", "version": "1", "commands": {}})",
                  "duplicate field `version`"},
        ShapeCase{"missing_commands", J, R"({"version": "1"})", "missing field `commands`"},
        ShapeCase{"yaml_missing_commands", Y, "version: 1\n", "missing field `commands`"},
        ShapeCase{"duplicate_commands", J, R"({"version": "1", "commands": {}, "commands": {}})",
                  "duplicate field `commands`"},
        ShapeCase{"top_level_scalar", J, "5", "expected internally tagged enum InstallSet"},
        ShapeCase{"yaml_top_level_scalar", Y, "hello", "expected internally tagged enum InstallSet"},
        ShapeCase{"commands_not_a_map", J, R"({"version": "1", "commands": []})", "expected a map"},
        ShapeCase{"json_number_requirement", J, R"({"version": "1", "commands": {"foo": 1}})",
                  "invalid type: integer `1`, expected a string"},
        ShapeCase{"yaml_plain_float_requirement", Y, "version: 1\ncommands:\n  foo: 1.2\n",
                  "invalid type: floating point `1.2`, expected a string"},
        ShapeCase{"yaml_quoted_float_requirement", Y, "version: 1\ncommands:\n  foo: '1.2'\n", nullptr},
        ShapeCase{"yaml_plain_semver_requirement", Y, "version: 1\ncommands:\n  foo: 1.2.3\n  bar: ^1.2\n", nullptr},
        ShapeCase{"yaml_plain_bool_requirement", Y, "version: 1\ncommands:\n  foo: true\n",
                  "invalid type: boolean `true`, expected a string"},
        ShapeCase{"yaml_null_requirement", Y, "version: 1\ncommands:\n  foo:\n", "invalid type: null"},
        ShapeCase{"yaml_numeric_key", Y, "version: 1\ncommands:\n  1.5: '1.0'\n",
                  "invalid type: floating point `1.5`, expected a string"},
        ShapeCase{"bad_requirement", J, R"({"version": "1", "commands": {"foo": "not a version"}})", ""},
        ShapeCase{"trailing_characters", J, R"({"version": "1", "commands": {}} x)", "trailing characters"},
        ShapeCase{"trailing_whitespace", J, "{\"version\": \"1\", \"commands\": {}} \t\r\n", nullptr},
        ShapeCase{"yaml_syntax", Y, "version: [1\n", ""},
        ShapeCase{"yaml_alias_bomb", Y,
                  "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
                  "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                  "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
                  "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
                  "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
                  "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
                  "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n"
                  "version: 1\ncommands: {}\n",
                  "document too large"}),
    [](const auto& info) { return std::string(info.param.name); });

// A YAML set's decoding failures name the line and column of the value they
// are about, as JSON ones do.
TEST(InstallSetDocument, YamlErrorsGiveLineAndColumn) {
  const std::pair<const char*, const char*> cases[] = {
      {"version: 1\ncommands:\n  foo: 1.2\n", "invalid type: floating point `1.2`, expected a string at line 3 column 8"},
      // A requirement that does not parse: the line of its entry.
      {"version: 1\ncommands:\n  foo: not a version\n", "at line 3 column 3"},
      {"version: 1\ncommands:\n  - foo\n", "invalid type: sequence, expected a map at line 3 column 3"},
      {"version: 2\ncommands: {}\n", "unknown variant `2`, expected `1` at line 1 column 10"},
      {"# a set\nversion: 1\n", "missing field `commands` at line 2 column 1"},
  };
  for (const auto& [text, message] : cases) {
    auto set = parse_install_set(text, InstallSetFormat::Yaml);
    ASSERT_FALSE(set) << text;
    // The position has to close the whole chain, so the comparison is made at its end.
    EXPECT_TRUE(chain(set.error()).ends_with(message)) << chain(set.error());
  }
}

// The text of a YAML set's scalars, counted once per use (keys included,
// every alias expanded), may reach 4 MiB and no more; a set that nests
// aliases of a long scalar is refused before it is expanded.
TEST(InstallSetDocument, YamlScalarsMayTakeFourMiBWithAliasesExpanded) {
  // 4 shifted left by 20 bits is 4,194,304 bytes.
  constexpr std::size_t LIMIT = std::size_t{4} << 20;
  // "x", "version", "1" and "commands" take 17 bytes; the key "commands",
  // read last, is the first scalar beyond.
  auto with_value = [](std::size_t size) { return "x: " + std::string(size, 'A') + "\nversion: 1\ncommands: {}\n"; };
  EXPECT_TRUE(parse_install_set(with_value(LIMIT - 17), InstallSetFormat::Yaml));
  auto over = parse_install_set(with_value(LIMIT - 16), InstallSetFormat::Yaml);
  ASSERT_FALSE(over);
  EXPECT_EQ(chain(over.error()), "document too large: its values take more than 4 MiB with every alias expanded"
                                 " at line 3 column 1");

  // 20,000 bytes named once, then five levels of ten aliases: 2 GB expanded.
  std::string bomb = "x: &x \"" + std::string(20000, 'A') + "\"\n";
  std::string previous = "x";
  // Each round writes a line such as "b: &b [*a, *a, ...]" with ten aliases of the line before, so
  // the expanded size grows tenfold while the text grows by a few dozen bytes.
  for (char level : std::string("abcde")) {
    bomb += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", *" : "*") + previous;
    bomb += "]\n";
    // The next level refers to this one; an anchor has to be defined before it is used, which the
    // order of the lines ensures.
    previous = std::string(1, level);
  }
  // The rest of the document is valid, so its size is the reason for the refusal. Counted in
  // order, "x", "a" and "b" take about 2.2 MB, and the first "*b" in level "c" adds 2 MB more and
  // passes the limit.
  bomb += "version: 1\ncommands: {}\n";
  auto refused = parse_install_set(bomb, InstallSetFormat::Yaml);
  ASSERT_FALSE(refused);
  EXPECT_NE(chain(refused.error()).find("document too large: its values take more than 4 MiB"), std::string::npos)
      << chain(refused.error());
}

}  // namespace
}  // namespace tolvane::commands
