/*
 * Checks how a registry's config.json is recognised and read, from text, from an already parsed
 * JSON value and from a folder. A file may have one of two artifactory layouts or the cargo one,
 * and download_settings gives a download address only for the artifactory ones. The folder test
 * walks one config.json through missing, malformed, valid and unreadable states, so its steps
 * depend on their order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "registry/config_file.h"

namespace tolvane::registry {
namespace {

constexpr const char* NO_VARIANT = "data did not match any variant of untagged enum RegistryConfigFile";

// Folds the three outcomes into one comparable value: nullopt when the text is refused, the
// download address for an artifactory layout, and "<cargo>" when the file parses but has no
// download settings.
std::optional<std::string> url_of(const char* text) {
  auto config = parse_registry_config_file(text);
  if (!config) return std::nullopt;
  auto settings = download_settings(*config);
  return settings ? std::optional(settings->download_url) : std::optional<std::string>("<cargo>");
}

TEST(RegistryConfigFile, Layouts) {
  // Unknown keys are ignored and a null "executables" counts as absent, but an "executables" of
  // the wrong shape rules the layout out. A version other than the string "1" does the same:
  // version "2" with a "dl" key falls through to the cargo layout, and without "dl" nothing is
  // left to match. The type names are case-sensitive.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"type": "artifactory", "versions": {"1": {"download_url": "u1"}}})", "u1"},
      {R"({"type": "artifactory", "versions": {"1": {"download_url": "u1", "executables": null}}, "comment": "x"})", "u1"},
      {R"({"type": "artifactory", "versions": {"1": {"download_url": "u1", "executables": {"path_segments": ["bin", {"type": "platform", "x": 1}]}}}})", "u1"},
      {R"({"type": "artifactory", "version": "1", "download_url": "u2"})", "u2"},
      {R"({"type": "artifactory", "version": "1", "download_url": "u2", "executables": null})", "u2"},
      // Both layouts: the multi-version one is taken.
      {R"({"type": "artifactory", "versions": {"1": {"download_url": "m"}}, "version": "1", "download_url": "l"})", "m"},
      {R"({"dl": "https://x/{crate}"})", "<cargo>"},
      {R"({"type": "artifactory", "version": "2", "download_url": "u", "dl": "d"})", "<cargo>"},
      {R"({"type": "artifactory", "version": "2", "download_url": "u"})", std::nullopt},
      {R"({"type": "artifactory", "version": 1, "download_url": "u"})", std::nullopt},
      {R"({"type": "artifactory", "versions": {"2": {"download_url": "u"}}})", std::nullopt},
      {R"({"type": "artifactory", "version": "1", "download_url": "u", "executables": {}})", std::nullopt},
      {R"({"type": "artifactory", "version": "1", "download_url": "u", "executables": {"path_segments": [5]}})", std::nullopt},
      {R"({"type": "artifactory", "version": "1", "download_url": "u", "executables": {"path_segments": [{"type": "Platform"}]}})", std::nullopt},
      {R"({"type": "Artifactory", "version": "1", "download_url": "u"})", std::nullopt},
      {R"([1, 2])", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(url_of(text), expected) << text;
}

TEST(RegistryConfigFile, WrongShapesHaveOneMessage) {
  EXPECT_EQ(parse_registry_config_file(R"({"type": "x"})").error().message(), NO_VARIANT);
  // The entry point for parsed values shares the message of the text one.
  EXPECT_EQ(registry_config_file_from_json(nlohmann::json::parse("{}")).error().message(), NO_VARIANT);
  // Syntax errors are the reader's own.
  auto bad = parse_registry_config_file("{");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message(), NO_VARIANT);
}

TEST(RegistryConfigFile, RepeatedKeysOnDiskFail) {
  // Reading straight from text sees both "download_url" keys and refuses the file; a parsed JSON
  // object can hold a key just once, so there the repeat is already gone.
  EXPECT_FALSE(parse_registry_config_file(R"({"type": "artifactory", "version": "1", "download_url": "a", "download_url": "b"})"));
  // A server's file is read as a generic value first: the later key counts.
  auto config = registry_config_file_from_json(nlohmann::json{{"type", "artifactory"}, {"version", "1"}, {"download_url", "b"}});
  ASSERT_TRUE(config);
  EXPECT_EQ(download_settings(*config)->download_url, "b");
}

TEST(ReadRegistryConfigFile, ErrorsOfTheFolder) {
  // The process id keeps test runs that overlap from sharing a folder.
  const auto dir = std::filesystem::temp_directory_path() / ("config-file-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto missing = read_registry_config_file(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant(), "ConfigDoesNotExist");
  EXPECT_EQ(missing.error().message(), "There is no file at the provided path: " + (dir / "config.json").string());

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next read.
  std::ofstream(dir / "config.json") << "{ nope";
  auto bad = read_registry_config_file(dir);
  EXPECT_EQ(bad.error().message(), "Failed to parse the config.json file");

  // Opening for output truncates, so nothing of the malformed text remains.
  std::ofstream(dir / "config.json") << R"({"type": "artifactory", "version": "1", "download_url": "u"})";
  EXPECT_EQ(download_settings(*read_registry_config_file(dir))->download_url, "u");

  std::filesystem::remove(dir / "config.json");
  // A directory under the file's name exists but cannot be read as a file, which gives the read
  // error rather than the missing one.
  std::filesystem::create_directory(dir / "config.json");
  EXPECT_EQ(read_registry_config_file(dir).error().message(), "Failed to read the config.json file");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvane::registry
