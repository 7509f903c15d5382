/*
 * Checks how configured modifiers are listed as YAML and JSON. One sample map feeds both writers;
 * the YAML is read back with yaml-cpp, so the values are compared as a reader sees them, while the
 * JSON is compared as exact text. A parameterized test then goes through names that YAML could
 * take for null, booleans or numbers, and checks that these are quoted and the others left plain.
 */
#include "commands/config_command.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace tolvane::commands {
namespace {

// Holds both kinds of modifier, given out of order; the map sorts them as "1.5", "a", "b", "c",
// which is the order the tests index by. Written plain, "1.5" and "true" would read back as a
// number and a boolean.
std::map<std::string, config::ModifierConfig> sample() {
  config::CargoPackageIndex legacy;
  legacy.package_index_url = *config::Url::parse("https://example.com/index");
  legacy.git_fetch_with_cli = true;
  return {
      {"b", config::NamedPackageIndex{"idx"}},
      {"a", legacy},
      {"c", config::CargoPackageIndex{}},
      {"1.5", config::NamedPackageIndex{"true"}},
  };
}

TEST(ModifierListing, YamlReadsBackToTheSameValuesInNameOrder) {
  const YAML::Node doc = YAML::Load(modifier_listing_yaml(sample()));
  const YAML::Node configs = doc["configs"];
  ASSERT_EQ(configs.size(), 4u);
  EXPECT_EQ(configs[0]["name"].as<std::string>(), "1.5");
  // Quoted, so a reader takes them as text, not as a number and a boolean.
  EXPECT_EQ(configs[0]["config"]["package_index_name"].Tag(), "!");
  EXPECT_EQ(configs[1]["name"].as<std::string>(), "a");
  EXPECT_EQ(configs[1]["config"]["package_index_url"].as<std::string>(), "https://example.com/index");
  EXPECT_TRUE(configs[1]["config"]["git_fetch_with_cli"].as<bool>());
  EXPECT_EQ(configs[2]["config"]["package_index_name"].as<std::string>(), "idx");
  // A legacy index with no field set is still written as an empty map; a key with no value would
  // read back as null.
  EXPECT_TRUE(configs[3]["config"].IsMap());
  EXPECT_EQ(configs[3]["config"].size(), 0u);
}

TEST(ModifierListing, EmptyListing) {
  // The brackets matter: "configs:" alone would load as null instead of an empty sequence.
  EXPECT_EQ(modifier_listing_yaml({}), "configs: []");
  EXPECT_EQ(modifier_listing_json({}).dump(), R"({"configs":[]})");
}

TEST(ModifierListing, JsonHasSortedMembersAndOnlySetLegacyFields) {
  EXPECT_EQ(modifier_listing_json(sample()).dump(),
            R"({"configs":[{"config":{"package_index_name":"true"},"name":"1.5"},)"
            R"({"config":{"git_fetch_with_cli":true,"package_index_url":"https://example.com/index"},"name":"a"},)"
            R"({"config":{"package_index_name":"idx"},"name":"b"},{"config":{},"name":"c"}]})");
}

struct QuotingCase {
  std::string name;
  bool quoted;
};

// Short names in test listings: some names are 30,000 characters long.
void PrintTo(const QuotingCase& c, std::ostream* os) {
  *os << '"' << c.name.substr(0, 16) << (c.name.size() > 16 ? "...\"" : "\"");
}

class ModifierNameQuoting : public ::testing::TestWithParam<QuotingCase> {};

// Checks two things: whether the name stands in double quotes in the raw text, and that loading
// the text gives the same name back. The second holds for plain and quoted names alike. Failure
// messages cut the name to 40 characters because of the very long cases.
TEST_P(ModifierNameQuoting, OnlyNamesThatReadAsOtherValuesAreQuoted) {
  const QuotingCase& c = GetParam();
  const std::string yaml = modifier_listing_yaml({{c.name, config::NamedPackageIndex{"idx"}}});
  EXPECT_EQ(yaml.find("name: \"" + c.name + "\"") != std::string::npos, c.quoted) << c.name.substr(0, 40);
  EXPECT_EQ(YAML::Load(yaml)["configs"][0]["name"].as<std::string>(), c.name);
}

// Pairs lie close to the border of each form. "12:30:59" reads as a base-60 number, but "12:60"
// does not, since a part after the first must stay below 60. "1e" and "0x" lack the digits that
// would make them numbers, "oFF" is not an accepted spelling of the boolean, and not-a-number
// takes no sign, so "-.nan" stays plain.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModifierNameQuoting,
    ::testing::Values(QuotingCase{"~", true}, QuotingCase{"null", true}, QuotingCase{"Yes", true},
                      QuotingCase{"off", true}, QuotingCase{"oFF", false}, QuotingCase{"12", true},
                      QuotingCase{"-1_000.5e+3", true}, QuotingCase{"+.5", true}, QuotingCase{".", false},
                      QuotingCase{"1.", true}, QuotingCase{"1e", false}, QuotingCase{"-.inf", true},
                      QuotingCase{".NaN", true}, QuotingCase{"-.nan", false}, QuotingCase{"0x1F_a", true},
                      QuotingCase{"0o17", true}, QuotingCase{"0x", false}, QuotingCase{"12:30:59", true},
                      QuotingCase{"12:60", false}, QuotingCase{"1:2a", false}, QuotingCase{"idx", false},
                      // Long digit runs once made the pattern matcher recurse per character.
                      QuotingCase{std::string(30000, '1'), true}, QuotingCase{std::string(30000, '1') + "x", false},
                      QuotingCase{"1" + std::string(30000, '_'), true}));

}  // namespace
}  // namespace tolvane::commands
