/*
 * Checks the YAML and JSON listings of configured package indexes and the choice of a token source
 * from command line options. The sample covers indexes without token access and with each of the
 * three sources used here, along with strings that YAML would read as other types if they were
 * plain. YAML is loaded back and checked for values, key order and quoting, while JSON is compared
 * as text. The last test fills one options object step by step to show which source takes
 * precedence.
 */
#include "commands/config_package_index.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace tolvane::commands {
namespace {

// The URL's parse result is dereferenced unchecked, so it must be valid. Leaving out `access`
// makes an index without token access.
config::PackageIndexConfig index(std::string url, std::vector<std::string> segments,
                                 std::optional<config::SecretAccessFileConfig> access = std::nullopt) {
  return {config::ArtifactoryConfig{*config::Url::parse(url), std::move(segments), std::move(access)}};
}

// "no", "true", "1", "1.0" and "~" are there because, unquoted, YAML readers may take them for a
// boolean, a number or null. The map sorts the entries, so "cmd" is at position 0 and "plain" at
// 4.
std::map<std::string, config::PackageIndexConfig> sample() {
  return {
      {"plain", index("https://a.example/artifactory", {"api", "x"})},
      {"cmd", index("https://b.example/", {}, config::CommandConfig{"get-token", {"--for", "true", "1"}})},
      {"env", index("https://c.example/", {"no"}, config::EnvironmentVariableConfig{"TOKEN"})},
      {"key", index("https://d.example/", {"1.0"}, config::KeychainConfig{"entry"})},
      {"null", index("https://e.example/", {"~"})},
  };
}

TEST(PackageIndexListing, YamlReadsBackToTheSameValuesInNameOrder) {
  const YAML::Node configs = YAML::Load(package_index_listing_yaml(sample()))["configs"];
  ASSERT_EQ(configs.size(), 5u);
  std::vector<std::string> names;
  for (const auto& c : configs) names.push_back(c["name"].as<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"cmd", "env", "key", "null", "plain"}));

  const YAML::Node cmd = configs[0]["config"];
  // yaml-cpp walks a map in document order, so collecting the keys checks the order in which they
  // were written: here the type comes first, unlike in the sorted JSON.
  std::vector<std::string> keys;
  for (const auto& kv : cmd) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "version", "base_url", "path_segments", "token_access"}));
  EXPECT_EQ(cmd["type"].as<std::string>(), "artifactory");
  // "1" is a string: quoted, so no reader takes it for a number.
  EXPECT_EQ(cmd["version"].Tag(), "!");
  EXPECT_EQ(cmd["base_url"].as<std::string>(), "https://b.example/");
  // An empty segment list has to be written as a sequence; left without a value, it would load as
  // null.
  EXPECT_TRUE(cmd["path_segments"].IsSequence());
  EXPECT_EQ(cmd["path_segments"].size(), 0u);
  keys.clear();
  for (const auto& kv : cmd["token_access"]) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "version", "executable", "args"}));
  EXPECT_EQ(cmd["token_access"]["type"].as<std::string>(), "command");
  EXPECT_EQ(cmd["token_access"]["version"].Tag(), "!");
  EXPECT_EQ(cmd["token_access"]["args"][1].Tag(), "!");
  EXPECT_EQ(cmd["token_access"]["args"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"--for", "true", "1"}));

  EXPECT_EQ(configs[1]["config"]["token_access"]["type"].as<std::string>(), "environment-variable");
  EXPECT_EQ(configs[1]["config"]["token_access"]["name"].as<std::string>(), "TOKEN");
  EXPECT_EQ(configs[1]["config"]["path_segments"][0].Tag(), "!");  // "no" is not false
  EXPECT_EQ(configs[2]["config"]["token_access"]["type"].as<std::string>(), "keychain");
  EXPECT_EQ(configs[2]["config"]["token_access"]["entry_name"].as<std::string>(), "entry");
  EXPECT_EQ(configs[2]["config"]["path_segments"][0].Tag(), "!");
  EXPECT_EQ(configs[3]["config"]["path_segments"][0].as<std::string>(), "~");
  // Looking up a key that is missing gives a node that tests false, so this checks that an index
  // without token access has no such key.
  EXPECT_FALSE(configs[3]["config"]["token_access"]);
  EXPECT_EQ(configs[4]["config"]["path_segments"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"api", "x"}));
}

TEST(PackageIndexListing, EmptyListing) {
  EXPECT_EQ(package_index_listing_yaml({}), "configs: []");
  EXPECT_EQ(package_index_listing_json({}).dump(), R"({"configs":[]})");
}

// Members are sorted at each level: "args" comes before "executable" and "type" in the token
// access, and "config" before "name" in the entry.
TEST(PackageIndexListing, JsonMembersAreSortedByKey) {
  const std::map<std::string, config::PackageIndexConfig> one = {
      {"cmd", index("https://b.example/", {"p"}, config::CommandConfig{"get-token", {"a"}})}};
  EXPECT_EQ(package_index_listing_json(one).dump(),
            R"({"configs":[{"config":{"base_url":"https://b.example/","path_segments":["p"],)"
            R"("token_access":{"args":["a"],"executable":"get-token","type":"command","version":"1"},)"
            R"("type":"artifactory","version":"1"},"name":"cmd"}]})");
}

// Earlier options stay set while later ones are added, so each change of result shows precedence:
// the keychain entry wins over the environment variable, and that over the command. The first word
// of the command is the executable, the rest its arguments.
TEST(SecretAccessFromOpts, FirstGivenSourceWins) {
  cli::SecretAccessOpts opts;
  EXPECT_EQ(secret_access_from_opts(opts), std::nullopt);
  opts.secret_command = {"prog"};
  EXPECT_EQ(secret_access_from_opts(opts), (config::SecretAccessFileConfig{config::CommandConfig{"prog", {}}}));
  opts.secret_command = {"prog", "a", ""};
  EXPECT_EQ(secret_access_from_opts(opts), (config::SecretAccessFileConfig{config::CommandConfig{"prog", {"a", ""}}}));
  opts.environment_variable_name = "";
  EXPECT_EQ(secret_access_from_opts(opts), (config::SecretAccessFileConfig{config::EnvironmentVariableConfig{""}}));
  opts.keychain_entry_name = "k";
  EXPECT_EQ(secret_access_from_opts(opts), (config::SecretAccessFileConfig{config::KeychainConfig{"k"}}));
}

}  // namespace
}  // namespace tolvane::commands
