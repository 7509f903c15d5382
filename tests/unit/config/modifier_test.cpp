/*
 * Exercises resolve_modifier, which takes a "+name" argument out of the command line and returns
 * the matching package index settings. The fixture points TOLVANE_HOME at a temporary folder, so
 * lookups and writes land in path_ there. Tests prepare the file and TOLVANE_PACKAGE_INDEX_NAME
 * first, then call resolve_modifier and check its result, the argument vector and the bytes on
 * disk together. A configured name wins over the variable, the variable creates a missing entry,
 * and the failures tested leave the file as it was. The last two tests cover the path lookup and
 * the git fetch variable on their own.
 */
#include "config/modifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvane::config {
namespace {

namespace fs = std::filesystem;

// Each test runs with a fresh home directory and without
// TOLVANE_PACKAGE_INDEX_NAME.
class ResolveModifier : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tolvane-home-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's writable buffer, and pattern
    // holds the real folder name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("TOLVANE_HOME", home_.c_str(), 1);
    ::unsetenv("TOLVANE_PACKAGE_INDEX_NAME");
    // Must agree with what core_config_path() builds from TOLVANE_HOME;
    // HomeComesFromTheEnvironment checks that it does.
    path_ = home_ / "config" / "tolvane-core" / "config.json";
  }
  void TearDown() override {
    ::unsetenv("TOLVANE_HOME");
    ::unsetenv("TOLVANE_PACKAGE_INDEX_NAME");
    std::error_code ec;
    // The error code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(home_, ec);
  }
  void write_config(std::string_view bytes) {
    fs::create_directories(path_.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the code under
    // test sees the whole content.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  // Returns an empty string when the file can't be opened, so a missing file and an empty one look
  // the same here; tests that care also check fs::exists.
  std::string read_config() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path home_;
  fs::path path_;
};

using Args = std::vector<std::string>;

TEST_F(ResolveModifier, OnlyTheFirstArgumentCanBeAModifier) {
  // No argument, an empty one, a "+x" in second place and a trailing plus all count as no
  // modifier.
  for (Args args : {Args{"tolvane"}, Args{"tolvane", ""}, Args{"tolvane", "list", "+x"}, Args{"tolvane", "x+"}}) {
    Args before = args;
    auto result = resolve_modifier(args, {});
    ASSERT_TRUE(result.has_value());
    // The outer value means no error and the inner one means a modifier was found, so ordinary
    // arguments give a success that holds nothing.
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(args, before);
  }
  EXPECT_FALSE(fs::exists(home_ / "config"));
}

TEST_F(ResolveModifier, ConfiguredModifierIsUsedAndTheFileLeftAlone) {
  const std::string content =
      R"({"modifiers":{"x":{"package_index_url":"https://git.example","git_fetch_with_cli":true}},"extra":1})";
  write_config(content);
  ::setenv("TOLVANE_PACKAGE_INDEX_NAME", "other", 1);
  // Only the leading "+x" is consumed; the later "+y" must reach the command unchanged.
  Args args{"tolvane", "+x", "list", "+y"};
  auto result = resolve_modifier(args, {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->has_value());
  const auto* cargo = std::get_if<CargoPackageIndex>(&**result);
  ASSERT_NE(cargo, nullptr);
  EXPECT_TRUE(cargo->git_fetch_with_cli);
  EXPECT_EQ(cargo->package_index_url->href(), "https://git.example/");
  EXPECT_EQ(args, (Args{"tolvane", "list", "+y"}));
  // The unknown "extra" key survives because a name found in the file causes no rewrite, even with
  // the variable set.
  EXPECT_EQ(read_config(), content);
}

TEST_F(ResolveModifier, MissingModifierWithoutEnvironmentFails) {
  const std::string shown = path_.string();
  struct Case {
    std::optional<std::string> file;
    std::string variant;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, "NoConfig",
       "Detected the use of modifier \"x\" but the config file for modifier settings was not found:\n\n    " + shown +
           "\n\nPlease use the 'tolvane config modifier add' command create a config with the desired modifier."},
      {"null", "NoConfig",
       "Detected the use of modifier \"x\" but the config file for modifier settings was not found:\n\n    " + shown +
           "\n\nPlease use the 'tolvane config modifier add' command create a config with the desired modifier."},
      {R"({"modifiers":{"y":{}}})", "FailedToLoadFromConfig",
       "Unable to find modifier \"x\" in tolvane-core config: " + shown},
      {"{\"modifiers\":{\"y\":{}}", "Unexpected", "EOF while parsing an object at line 1 column 21"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Removing the whole folder keeps one case's file from leaking into the next, which the case
    // without a file depends on.
    fs::remove_all(home_ / "config", ec);
    if (c.file) write_config(*c.file);
    Args args{"tolvane", "+x", "--version"};
    auto result = resolve_modifier(args, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().variant(), c.variant);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().cause(), nullptr);
    // The "+x" is taken out only on success; after an error the caller still has its full command
    // line.
    EXPECT_EQ(args, (Args{"tolvane", "+x", "--version"}));
    // A failed lookup must not create the file as a side effect.
    EXPECT_EQ(fs::exists(path_), c.file.has_value());
    if (c.file) {
      EXPECT_EQ(read_config(), *c.file);
    }
  }
}

TEST_F(ResolveModifier, EnvironmentCreatesTheConfigurationFile) {
  ::setenv("TOLVANE_PACKAGE_INDEX_NAME", "idx", 1);
  Args args{"tolvane", "+x", "list"};
  auto result = resolve_modifier(args, {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(**result, ModifierConfig(NamedPackageIndex{"idx"}));
  EXPECT_EQ(args, (Args{"tolvane", "list"}));
  // The exact text fixes the format: two-space indent, an empty "package_indexes" object written
  // out, and no newline at the end.
  EXPECT_EQ(read_config(),
            "{\n  \"modifiers\": {\n    \"x\": {\n      \"package_index_name\": \"idx\"\n    }\n  },\n"
            "  \"package_indexes\": {}\n}");
}

TEST_F(ResolveModifier, EnvironmentAddsToAnExistingFile) {
  write_config(R"({"top":true,"modifiers":{"a":{"package_index_name":"i","junk":1}},)"
               R"("package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h","path_segments":["p"],"extra":0}}})");
  ::setenv("TOLVANE_PACKAGE_INDEX_NAME", "", 1);
  // A bare "+" is a modifier whose name is empty, and a variable set to an empty string still
  // counts as set. The new entry therefore has an empty key, which is written before "a".
  Args args{"tolvane", "+"};
  auto result = resolve_modifier(args, {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(**result, ModifierConfig(NamedPackageIndex{""}));
  EXPECT_EQ(args, (Args{"tolvane"}));
  EXPECT_EQ(read_config(), R"({
  "modifiers": {
    "": {
      "package_index_name": ""
    },
    "a": {
      "package_index_name": "i"
    }
  },
  "package_indexes": {
    "i": {
      "type": "artifactory",
      "version": "1",
      "base_url": "https://h/",
      "path_segments": [
        "p"
      ]
    }
  }
})");
}

TEST_F(ResolveModifier, EnvironmentValueThatIsNotUtf8) {
  ::setenv("TOLVANE_PACKAGE_INDEX_NAME", "bad\xFF", 1);
  Args args{"tolvane", "+x"};
  auto result = resolve_modifier(args, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().variant(), "Unexpected");
  EXPECT_EQ(result.error().message(), "Unable to convert value of TOLVANE_PACKAGE_INDEX_NAME to a string");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ResolveModifier, NameThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  ::setenv("TOLVANE_PACKAGE_INDEX_NAME", "idx", 1);
  // Runs once without a file and once with "{}", since creating a file and extending one must both
  // be refused.
  for (bool with_file : {false, true}) {
    if (with_file) write_config("{}");
    Args args{"tolvane", "+a\xFF", "list"};
    auto result = resolve_modifier(args, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().variant(), "Unexpected");
    // The invalid byte 0xFF is shown as U+FFFD, the bytes EF BF BD, so the message itself is valid
    // UTF-8.
    EXPECT_EQ(result.error().message(), "The modifier name \"a\xEF\xBF\xBD\" is not valid UTF-8");
    EXPECT_EQ(args.size(), 3u);
    EXPECT_EQ(fs::exists(path_), with_file);
    if (with_file) {
      EXPECT_EQ(read_config(), "{}");
    }
  }
}

// The command asks for "y" while the bad entry is "x": the whole file has to parse before the
// variable may add anything, or a rewrite would lose the user's content. Column 51 of the 52 bytes
// is the brace that closes the "modifiers" object.
TEST_F(ResolveModifier, BrokenFileIsNeitherUsedNorOverwritten) {
  const std::string broken = R"({"modifiers":{"x":{"package_index_url":"relative"}}})";
  write_config(broken);
  ::setenv("TOLVANE_PACKAGE_INDEX_NAME", "idx", 1);
  Args args{"tolvane", "+y"};
  auto result = resolve_modifier(args, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().variant(), "Unexpected");
  EXPECT_EQ(result.error().message(),
            "data did not match any variant of untagged enum ModifierConfig at line 1 column 51");
  EXPECT_EQ(read_config(), broken);
}

TEST_F(ResolveModifier, UnreadableFileIsUnexpected) {
  // A folder is created where the file should be, so reading it fails with EISDIR, which is 21 on
  // Linux. This must not be mistaken for a missing config.
  fs::create_directories(path_);
  Args args{"tolvane", "+x"};
  auto result = resolve_modifier(args, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().variant(), "Unexpected");
  EXPECT_EQ(result.error().message(), "Is a directory (os error 21)");
}

TEST_F(ResolveModifier, HomeComesFromTheEnvironment) {
  auto path = core_config_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, path_);
  ::unsetenv("TOLVANE_HOME");
  const char* home = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned; afterwards home
  // only tells whether HOME was set at all.
  std::string saved = home ? home : "";
  ::setenv("HOME", "/somewhere", 1);
  path = core_config_path();
  ASSERT_TRUE(path.has_value());
  // The fallback adds ".tolvane" below HOME, whereas TOLVANE_HOME is used as the folder itself.
  EXPECT_EQ(*path, fs::path("/somewhere/.tolvane/config/tolvane-core/config.json"));
  if (home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// Clearing the variable first keeps an inherited value from passing the test, and clearing it
// again keeps it from later tests.
TEST(GitFetchWithCli, SetsTheVariable) {
  ::unsetenv("TOLVANE_NET_GIT_FETCH_WITH_CLI");
  set_git_fetch_with_cli_env();
  ASSERT_NE(std::getenv("TOLVANE_NET_GIT_FETCH_WITH_CLI"), nullptr);
  EXPECT_STREQ(std::getenv("TOLVANE_NET_GIT_FETCH_WITH_CLI"), "true");
  ::unsetenv("TOLVANE_NET_GIT_FETCH_WITH_CLI");
}

}  // namespace
}  // namespace tolvane::config
