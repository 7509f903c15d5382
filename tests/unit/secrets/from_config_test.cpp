/*
 * Checks how a token access entry of the configuration becomes a secret source and then a token.
 * One test parses a JSON configuration and resolves two of its indexes to their tokens; the other
 * inspects a converted keychain source without resolving it.
 */
#include "secrets/from_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace tolvane::secrets {
namespace {

// The token of each package index of a core configuration, the way the
// package index selection obtains it.
base::Result<std::string> token_of(const config::Config& config, const std::string& index) {
  // The index must exist, or at() throws, and must have a token_access, which is dereferenced
  // unchecked.
  const auto& access = config.package_indexes.at(index).artifactory.token_access;
  return get_secret(secret_source_from_config(*access, current_user_name()));
}

TEST(SecretSourceFromConfig, StoredSourcesResolveToTheirTokens) {
  auto parsed = config::parse_core_config(R"({
    "modifiers": {},
    "package_indexes": {
      "by-command": {"type": "artifactory", "version": "1", "base_url": "https://a.example/",
                     "path_segments": [],
                     "token_access": {"type": "command", "version": "1", "executable": "printf",
                                      "args": ["%s|%s", " spaced arg ", "$HOME"]}},
      "by-variable": {"type": "artifactory", "version": "1", "base_url": "https://a.example/",
                      "path_segments": [],
                      "token_access": {"type": "environment-variable", "version": "1",
                                       "name": "TOLVANE_TEST_FROM_CONFIG"}}
    }
  })");
  ASSERT_TRUE(parsed);
  // A parse without error may still hold no configuration, so both levels are checked before the
  // double dereference.
  ASSERT_TRUE(parsed->has_value());
  // Set after parsing: the configuration carries the variable's name, and the value is read when
  // the token is resolved.
  setenv("TOLVANE_TEST_FROM_CONFIG", " tok\n", 1);
  auto by_variable = token_of(**parsed, "by-variable");
  unsetenv("TOLVANE_TEST_FROM_CONFIG");
  ASSERT_TRUE(by_variable) << by_variable.error().message();
  EXPECT_EQ(*by_variable, " tok\n");

  auto by_command = token_of(**parsed, "by-command");
  ASSERT_TRUE(by_command) << by_command.error().message();
  // The spaces survive and $HOME stays literal, because no shell handles the arguments.
  EXPECT_EQ(*by_command, " spaced arg |$HOME");
}

TEST(SecretSourceFromConfig, KeychainEntryTakesTheGivenUser) {
  auto source = secret_source_from_config(config::KeychainConfig{" my entry "}, "alice");
  auto* keychain = std::get_if<SecretSource::Keychain>(&source.value);
  ASSERT_NE(keychain, nullptr);
  EXPECT_EQ(keychain->service, " my entry ");
  EXPECT_EQ(keychain->user, "alice");
}

}  // namespace
}  // namespace tolvane::secrets
