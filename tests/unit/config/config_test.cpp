/*
 * Fixes the behaviour of the core configuration from text to disk. The first tests stay in memory:
 * documents go through parse_core_config and back out through core_config_json, and URLs are
 * parsed, serialised and masked for display. The later ones give each test a fresh folder and run
 * load_core_config, lock_for_edit and add_modifier_and_save against missing files, links, folders,
 * devices and leftovers of killed edits. Messages are mostly compared whole, down to line and
 * column, so a change in how the parser counts positions shows up here.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/staged_file.h"
#include "config/url.h"

namespace tolvane::config {
namespace {

namespace fs = std::filesystem;

// The configuration as its written form, compacted: one line per case.
std::string outcome(std::string_view document) {
  auto parsed = parse_core_config(document);
  if (!parsed) return "error: " + parsed.error().message();
  if (!*parsed) return "none";
  return nlohmann::ordered_json::parse(core_config_json(**parsed)).dump();
}

// Both maps are written even when the document names neither.
constexpr std::string_view EMPTY = R"({"modifiers":{},"package_indexes":{}})";

struct Case {
  std::string_view document;
  std::string_view expected;
};

// Columns count the characters read so far on the line. In {"modifiers":null} the null ends at
// column 17, where its type is refused. A repeated "modifiers" fails at column 27, the closing
// quote of the second key, before its value is read. A top-level [] is refused at column 0, before
// anything is consumed, and a newline starts the count again.
TEST(CoreConfigReading, DocumentsGiveConfigurationsOrMessages) {
  // A modifier is tried as a named index first. If the name is a number or appears twice, that
  // variant does not fit, and the other one, whose fields are all optional, accepts the object and
  // ignores the name; a bad URL fits neither. A key repeated in the modifiers map is no error, the
  // last one wins, while a repeated field of a package index or token source is refused. Tags
  // match by exact case, and a version must be the string "1". A null token_access counts as
  // absent.
  const Case cases[] = {
      // The whole file.
      {"null", "none"},
      {" \n null \n", "none"},
      {"{}", EMPTY},
      {R"({"other":[1,2],"modifiers":{},"package_indexes":{}})", EMPTY},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"  \n\t", "error: EOF while parsing a value at line 2 column 1"},
      {"{} {}", "error: trailing characters at line 1 column 4"},
      {"{}\nx", "error: trailing characters at line 2 column 1"},
      {"[]", "error: invalid type: sequence, expected struct Config at line 1 column 0"},
      {R"({"modifiers":null})", "error: invalid type: null, expected a map at line 1 column 17"},
      {R"({"package_indexes":null})", "error: invalid type: null, expected a map at line 1 column 23"},
      {R"({"modifiers":{},"modifiers":{}})", "error: duplicate field `modifiers` at line 1 column 27"},
      // Modifiers: no tag, the first variant that fits.
      {R"({"modifiers":{"a":{}}})", R"({"modifiers":{"a":{}},"package_indexes":{}})"},
      {R"({"modifiers":{"a":{"package_index_name":"idx","git_fetch_with_cli":true}}})",
       R"({"modifiers":{"a":{"package_index_name":"idx"}},"package_indexes":{}})"},
      {R"({"modifiers":{"a":{"package_index_name":5}}})", R"({"modifiers":{"a":{}},"package_indexes":{}})"},
      {R"({"modifiers":{"a":{"package_index_name":"x","package_index_name":"y","git_fetch_with_cli":true}}})",
       R"({"modifiers":{"a":{"git_fetch_with_cli":true}},"package_indexes":{}})"},
      {R"({"modifiers":{"a":{"package_index_url":"HTTPS://Git.Example:443","other":1}}})",
       R"({"modifiers":{"a":{"package_index_url":"https://git.example/"}},"package_indexes":{}})"},
      {R"({"modifiers":{"a":{"package_index_url":null,"git_fetch_with_cli":false}}})",
       R"({"modifiers":{"a":{}},"package_indexes":{}})"},
      {R"({"modifiers":{"b":{"package_index_name":"x"},"a":{"package_index_name":"y"},"b":{"package_index_name":"z"}}})",
       R"({"modifiers":{"a":{"package_index_name":"y"},"b":{"package_index_name":"z"}},"package_indexes":{}})"},
      {R"({"modifiers":{"a":{"package_index_url":"not a url"}}})",
       "error: data did not match any variant of untagged enum ModifierConfig at line 1 column 52"},
      {R"({"modifiers":{"a":{"git_fetch_with_cli":"yes"}}})",
       "error: data did not match any variant of untagged enum ModifierConfig at line 1 column 47"},
      {R"({"modifiers":{"a":[]}})",
       "error: data did not match any variant of untagged enum ModifierConfig at line 1 column 21"},
      {R"({"modifiers":{"a":"idx", "b":{}}})",
       "error: data did not match any variant of untagged enum ModifierConfig at line 1 column 23"},
      {R"({"modifiers":{"a":{"package_index_name":"idx"})", "error: EOF while parsing an object at line 1 column 46"},
      // Package indexes: tags anywhere in the object.
      {R"({"package_indexes":{"i":{"base_url":"https://h.example","path_segments":["a","b"],"version":"1","type":"artifactory","x":{}}}})",
       R"({"modifiers":{},"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h.example/","path_segments":["a","b"]}}})"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"1","path_segments":[]}}})",
       "error: missing field `base_url` at line 1 column 80"},
      {"{\n  \"package_indexes\": {\n    \"idx\": {\n      \"type\": \"artifactory\",\n      \"version\": \"1\",\n"
       "      \"path_segments\": []\n    }\n  }\n}",
       "error: missing field `base_url` at line 8 column 3"},
      {R"({"package_indexes":{"i":{"type":"Artifactory"}}})",
       "error: unknown variant `Artifactory`, expected `artifactory` at line 1 column 45"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"2"}}})",
       "error: unknown variant `2`, expected `1` at line 1 column 61"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":1}}})",
       "error: invalid value: integer `1`, expected variant index 0 <= i < 1 at line 1 column 59"},
      {R"({"package_indexes":{"i":{}}})", "error: missing field `type` at line 1 column 26"},
      {R"({"package_indexes":{"i":{"type":"artifactory","type":"artifactory"}}})",
       "error: duplicate field `type` at line 1 column 52"},
      {R"({"package_indexes":{"i":"x"}})",
       "error: invalid type: string \"x\", expected internally tagged enum PackageIndexConfig at line 1 column 27"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","base_url":"https://h/","path_segments":[]}}})",
       "error: duplicate field `base_url` at line 1 column 128"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":"a"}}})",
       "error: invalid type: string \"a\", expected a sequence at line 1 column 105"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"nope","path_segments":[]}}})",
       "error: invalid value: string \"nope\", expected relative URL without a base at line 1 column 98"},
      // Token sources.
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":[],"token_access":{"x":1,"entry_name":"e","version":"1","type":"keychain"}}}})",
       R"({"modifiers":{},"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":[],"token_access":{"type":"keychain","version":"1","entry_name":"e"}}}})"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":[],"token_access":{"type":"command","version":"1","args":[],"executable":"x"}}}})",
       R"({"modifiers":{},"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":[],"token_access":{"type":"command","version":"1","executable":"x","args":[]}}}})"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":[],"token_access":{"type":"environment-variable","version":"1","name":"V"}}}})",
       R"({"modifiers":{},"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":[],"token_access":{"type":"environment-variable","version":"1","name":"V"}}}})"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":[],"token_access":null}}})",
       R"({"modifiers":{},"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":[]}}})"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":[],"token_access":"k"}}})",
       "error: invalid type: string \"k\", expected internally tagged enum SecretAccessFileConfig at line 1 column 123"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":[],"token_access":[]}}})",
       "error: invalid type: sequence, expected internally tagged enum SecretAccessFileConfig at line 1 column 122"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":[],"token_access":{"type":"Keychain","version":"1","entry_name":"e"}}}})",
       "error: unknown variant `Keychain`, expected one of `keychain`, `command`, `environment-variable` at line 1 column "
       "170"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":[],"token_access":{"type":"command","version":"1","executable":"x"}}}})",
       "error: missing field `args` at line 1 column 169"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":[],"token_access":{"type":"environment-variable","version":"2","name":"V"}}}})",
       "error: unknown variant `2`, expected `1` at line 1 column 176"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":[],"token_access":{"type":"environment-variable","version":1,"name":"V"}}}})",
       "error: invalid value: integer `1`, expected variant index 0 <= i < 1 at line 1 column 174"},
      {R"({"package_indexes":{"i":{"type":"artifactory","version":"1","base_url":"https://h/","path_segments":[],"token_access":{"type":"keychain","version":"1","entry_name":"e","entry_name":"f"}}}})",
       "error: duplicate field `entry_name` at line 1 column 187"},
  };
  // EXPECT rather than ASSERT, so one wrong document does not hide the others; the document is
  // printed because the cases have no names.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.document), c.expected) << "document: " << c.document;
}

// A failed parse is recorded and an empty Url returned, because gtest's ASSERT macros cannot be
// used in a function that returns a value.
Url url(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
  return parsed ? *parsed : Url();
}

TEST(CoreConfigWriting, PrettyFormInDeclaredOrder) {
  Config config;
  // The keys are inserted out of order to show that the output is sorted by byte value: "B" comes
  // before "a", and the key with the quote comes last.
  config.modifiers["b"] = CargoPackageIndex{};
  config.modifiers["a"] = CargoPackageIndex{url("https://git.example/index"), true};
  config.modifiers["B"] = NamedPackageIndex{"idx"};
  config.modifiers["c"] = CargoPackageIndex{std::nullopt, true};
  // The key covers three kinds of character: the quote and the control character are escaped,
  // while the two UTF-8 bytes of é are written as they are. The false flag is left out of the
  // output.
  config.modifiers["q\"\x01\xC3\xA9"] = CargoPackageIndex{url("https://git.example"), false};
  // An empty list of path segments is still written as [], but a missing token source leaves no
  // key at all.
  config.package_indexes["plain"] = PackageIndexConfig{{url("https://h.example"), {}, std::nullopt}};
  config.package_indexes["cmd"] =
      PackageIndexConfig{{url("https://h.example/"), {"api", "tolvane"}, CommandConfig{"helper", {"--get", "x"}}}};
  config.package_indexes["env"] =
      PackageIndexConfig{{url("https://h.example/"), {"a"}, EnvironmentVariableConfig{"TOKEN"}}};
  config.package_indexes["key"] = PackageIndexConfig{{url("https://h.example/"), {}, KeychainConfig{"entry"}}};
  const std::string expected = R"({
  "modifiers": {
    "B": {
      "package_index_name": "idx"
    },
    "a": {
      "package_index_url": "https://git.example/index",
      "git_fetch_with_cli": true
    },
    "b": {},
    "c": {
      "git_fetch_with_cli": true
    },
    "q\"\u0001é": {
      "package_index_url": "https://git.example/"
    }
  },
  "package_indexes": {
    "cmd": {
      "type": "artifactory",
      "version": "1",
      "base_url": "https://h.example/",
      "path_segments": [
        "api",
        "tolvane"
      ],
      "token_access": {
        "type": "command",
        "version": "1",
        "executable": "helper",
        "args": [
          "--get",
          "x"
        ]
      }
    },
    "env": {
      "type": "artifactory",
      "version": "1",
      "base_url": "https://h.example/",
      "path_segments": [
        "a"
      ],
      "token_access": {
        "type": "environment-variable",
        "version": "1",
        "name": "TOKEN"
      }
    },
    "key": {
      "type": "artifactory",
      "version": "1",
      "base_url": "https://h.example/",
      "path_segments": [],
      "token_access": {
        "type": "keychain",
        "version": "1",
        "entry_name": "entry"
      }
    },
    "plain": {
      "type": "artifactory",
      "version": "1",
      "base_url": "https://h.example/",
      "path_segments": []
    }
  }
})";
  EXPECT_EQ(core_config_json(config), expected);
  // What is written reads back as the same configuration.
  auto again = parse_core_config(expected);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Two dereferences: the outer for a failed parse, the inner for a document that is null.
  // Equality holds although false flags were not written, since an absent flag reads back as
  // false.
  EXPECT_EQ(**again, config);
  EXPECT_EQ(core_config_json(Config{}), "{\n  \"modifiers\": {},\n  \"package_indexes\": {}\n}");
}

TEST(Url, ParsesAndSerialises) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://Example.COM", "https://example.com/"},
      {"https://h.example:443/a/./b/../c", "https://h.example/a/c"},
      {"https://h.example/a/..", "https://h.example/"},
      {"http://h:8080", "http://h:8080/"},
      {"https://h/a b?q=1 2'#f g", "https://h/a%20b?q=1%202%27#f%20g"},
      {"HTTPS://user:pa ss@h/", "https://user:pa%20ss@h/"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[::ffff:1.2.3.4]/", "https://[::ffff:102:304]/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"file://localhost/tmp", "file:///tmp"},
      {"mailto:a@b", "mailto:a@b"},
      {"foo://Host/p?x'", "foo://Host/p?x'"},
      {"foo://h", "foo://h"},
      {"http:\\\\h\\a", "http://h/a"},
      {" https://h/\n ", "https://h/"},
      {"https://h/%41%zz", "https://h/%41%zz"},
  };
  for (const auto& [input, expected] : cases) {
    auto parsed = Url::parse(input);
    ASSERT_TRUE(parsed.has_value()) << input << ": " << parsed.error();
    EXPECT_EQ(parsed->href(), expected) << input;
  }
  // A host that ends in a number is read as IPv4, so 256 is an invalid address and not a domain
  // name. The host a%25b is decoded to a%b first, and the percent sign is then refused. Port 99999
  // is above 65535. A user name does not make up for an empty host.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"nope", "relative URL without a base"},
      {"/a/b", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"https://", "empty host"},
      {"http://user@/", "empty host"},
      {"https://h:99999/", "invalid port number"},
      {"https://h:x/", "invalid port number"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[1:2:3]/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"https://a b/", "invalid domain character"},
      {"https://a%25b/", "invalid domain character"},
  };
  for (const auto& [input, expected] : failures) {
    auto parsed = Url::parse(input);
    ASSERT_FALSE(parsed.has_value()) << input << " parsed as " << parsed->href();
    EXPECT_EQ(parsed.error(), expected) << input;
  }
}

TEST(UrlDisplay, HidesUserNameAndPasswordButKeepsThemForSending) {
  // The mask is the same for a user name, a password or both, so the display does not tell which
  // was present. Escapes in the credentials survive in href, and an @ in the path is not taken for
  // credentials.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // input, href, display
      {"https://u:p@Host.Example:8443/a?b#c", "https://u:p@host.example:8443/a?b#c", "https://***@host.example:8443/a?b#c"},
      {"https://token@h/", "https://token@h/", "https://***@h/"},
      {"https://:secret@h/", "https://:secret@h/", "https://***@h/"},
      {"https://a%40b:c%3Ad@h/x", "https://a%40b:c%3Ad@h/x", "https://***@h/x"},
      {"https://h/p@q", "https://h/p@q", "https://h/p@q"},
  };
  for (const auto& [input, href, display] : cases) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->href(), href);
    EXPECT_EQ(url->display(), display);
    // Formatting a Url gives the masked form, so code that sends a request has to ask for href
    // explicitly.
    EXPECT_EQ(fmt::format("{}", *url), display);
  }
}

// A fresh folder for each test, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tolvane-config-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and the name is valid only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed removal cannot break the
    // teardown.
    fs::remove_all(dir_, ec);
  }
  // Makes missing parent folders, so a test can name a deep path directly. The stream closes at
  // the end of the statement, before the code under test reads the file.
  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A file that cannot be opened reads as an empty string, so the comparison in the test fails
  // rather than this helper.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

using CoreConfigFile = TempDir;

// Whether another open file description could take the lock now.
bool lockable(const fs::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes a taken lock fail at once instead of waiting. A lock won here is dropped by the
  // close that follows.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST_F(CoreConfigFile, EditLockIsExclusiveUntilReleased) {
  const fs::path path = dir_ / "a" / "config.json";
  const fs::path lock_file = dir_ / "a" / "config.json.lock";

  // Without a folder there is nothing to edit: nothing is made, nothing held.
  auto nothing = lock_for_edit(path, false, {});
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->held());
  EXPECT_FALSE(fs::exists(dir_ / "a"));

  {
    // With true the missing folder "a" is created, which the call with false refused to do.
    auto lock = lock_for_edit(path, true, {});
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_TRUE(lock->held());
    EXPECT_FALSE(lockable(lock_file));
    // Both objects live to the end of the block, so the one moved from must no longer own the
    // lock; the next line shows that the move itself did not release it.
    EditLock moved = std::move(*lock);
    EXPECT_FALSE(lockable(lock_file));
  }
  // The lock file stays after the release, or this probe could not open it. Locking alone does not
  // create the configuration.
  EXPECT_TRUE(lockable(lock_file));
  EXPECT_FALSE(fs::exists(path));

  // The folder is a file: the system's error for the folder.
  write(dir_ / "file", "x");
  auto blocked = lock_for_edit(dir_ / "file" / "config.json", true, {});
  ASSERT_FALSE(blocked.has_value());
  // Error 17 is Linux's EEXIST, from making a folder where a plain file has the name.
  EXPECT_EQ(blocked.error().message(), "File exists (os error 17)");
}

// The holder (another open file of this process) lets go only once the
// wait was told: the notice came while the lock was taken, and the wait then
// went on to take it. (A holder in this process is not named: the process
// named is always another one.)
TEST_F(CoreConfigFile, ALongWaitForTheEditLockIsToldOnce) {
  const fs::path path = dir_ / "config.json";
  // The lock lives in a file named after the configuration with ".lock" added; the test depends on
  // that name to get in the way.
  int holder = ::open((dir_ / "config.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  ::alarm(20);  // a wait that is never told ends the test program instead of the whole run
  std::vector<std::string> told;
  auto lock = lock_for_edit(path, false, [&](std::string_view text) {
    told.emplace_back(text);
    ::close(std::exchange(holder, -1));
  });
  ::alarm(0);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_TRUE(lock->held());
  // Comparing the whole list also checks that the notice came only once.
  EXPECT_EQ(told, std::vector<std::string>{"Waiting for the configuration's lock"});
  EXPECT_EQ(holder, -1);
}

// An edit killed between its staged file and the rename leaves the staged
// file; the next edit, which holds the lock beside the file, takes it
// whatever process number it carries (a number tells nothing across pid
// namespaces), but not one in a folder that a link leads to.
TEST_F(CoreConfigFile, AnEditTakesTheStagedFilesThatKilledEditsLeftBesideItsLock) {
  const std::string left = std::string(base::STAGED_PREFIX) + "999999-abcDEF";
  // The parent's process number belongs to a running process, so a cleanup that spared files of
  // live processes would leave this one behind.
  const std::string running_number = std::string(base::STAGED_PREFIX) + std::to_string(::getppid()) + "-abcDEF";
  write(dir_ / left, "{");
  write(dir_ / running_number, "{");
  write(dir_ / "notes", "mine");
  ASSERT_TRUE(add_modifier_and_save(dir_ / "config.json", Config{}, "m", NamedPackageIndex{"i"}).has_value());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted first. The exact list shows
  // that "notes" survives and that no lock file remains either.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "notes"}));

  fs::create_directories(dir_ / "elsewhere");
  write(dir_ / "elsewhere" / left, "{");
  fs::create_directories(dir_ / "linked");
  // Here the folder of the link and the folder of its target differ. The edit goes through the
  // link, but the leftover beside the target must stay, and the link must not be replaced by a
  // file.
  fs::create_symlink(dir_ / "elsewhere" / "config.json", dir_ / "linked" / "config.json");
  ASSERT_TRUE(add_modifier_and_save(dir_ / "linked" / "config.json", Config{}, "m", NamedPackageIndex{"i"}).has_value());
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / left));
  EXPECT_TRUE(fs::is_symlink(dir_ / "linked" / "config.json"));
}

// The outer result is about reading, the inner optional about there being a configuration. A
// missing file, or a missing folder above it, is success with an empty optional, so callers have
// to test both.
TEST_F(CoreConfigFile, MissingFileOrFolderIsNoConfiguration) {
  auto missing = load_core_config(dir_ / "config.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto missing_folder = load_core_config(dir_ / "no" / "such" / "config.json");
  ASSERT_TRUE(missing_folder.has_value());
  EXPECT_FALSE(missing_folder->has_value());
}

TEST_F(CoreConfigFile, UnreadableFilesFailWithoutCause) {
  write(dir_ / "file", "x");
  // A plain file in the middle of the path is an error, unlike a missing folder, even though
  // neither path leads to a configuration.
  auto not_a_folder = load_core_config(dir_ / "file" / "config.json");
  ASSERT_FALSE(not_a_folder.has_value());
  EXPECT_EQ(not_a_folder.error().message(), "Unable to read config at path: " + (dir_ / "file/config.json").string());
  EXPECT_EQ(not_a_folder.error().cause(), nullptr);

  fs::create_directories(dir_ / "config.json");
  auto folder = load_core_config(dir_ / "config.json");
  ASSERT_FALSE(folder.has_value());
  // A folder in the file's place passes on the system's text alone, with no path in it.
  EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");

  write(dir_ / "broken.json", "{\n  \"modifiers\": 3\n}");
  auto broken = load_core_config(dir_ / "broken.json");
  ASSERT_FALSE(broken.has_value());
  // Parse errors arrive unchanged and without the file's name. The 3 is the 16th character of the
  // second line: two spaces, eleven for the quoted key, a colon, a space and the digit.
  EXPECT_EQ(broken.error().message(), "invalid type: integer `3`, expected a map at line 2 column 16");
  EXPECT_EQ(broken.error().cause(), nullptr);
}

TEST_F(CoreConfigFile, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  // A FIFO without a writer would block the open, one with a writer the read.
  const fs::path fifo = dir_ / "config.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::alarm(20);  // a hang ends the test program instead of the whole run
  // /dev/zero opens at once but never ends, so only a check of the file's type before reading
  // stops it. Unlike the failures in the test above, both paths give a cause beneath the message.
  for (const fs::path& path : {fifo, fs::path("/dev/zero")}) {
    auto loaded = load_core_config(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "Unable to read config at path: " + path.string());
    ASSERT_NE(loaded.error().cause(), nullptr);
    EXPECT_EQ(loaded.error().cause()->message(), "not a regular file");
  }
  ::alarm(0);
}

TEST_F(CoreConfigFile, AddModifierReplacesTheWholeFile) {
  fs::path path = dir_ / "config" / "tolvane-core" / "config.json";
  // One entry to be replaced, one to be kept and a key the configuration does not know.
  write(path, R"({"unknown":1,"modifiers":{"m":{"package_index_name":"old"},"z":{}},"package_indexes":{}})");
  auto loaded = load_core_config(path);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  // The saved file is made from the configuration passed in, not merged with what is on disk: "z"
  // survives because it was loaded, and "unknown" is gone because it was not.
  ASSERT_TRUE(add_modifier_and_save(path, **loaded, "m", NamedPackageIndex{"new"}).has_value());
  EXPECT_EQ(read(path),
            "{\n  \"modifiers\": {\n    \"m\": {\n      \"package_index_name\": \"new\"\n    },\n    \"z\": {}\n  },\n"
            "  \"package_indexes\": {}\n}");
  // Only the file itself is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  // A new file gets 0666 less the umask, 0644 for a umask of 022. The umask can be read only by
  // setting it, so the lambda sets 0 and puts the old value back at once.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0666 & ~[] {
              mode_t mask = ::umask(0);
              ::umask(mask);
              return mask;
            }()));
}

TEST_F(CoreConfigFile, RewriteKeepsTheFilesPermissionsAndFollowsLinks) {
  fs::path real = dir_ / "real.json";
  write(real, "{}");
  // 0600 is narrower than a usual umask would give, so a rewrite that created a file with default
  // permissions would be noticed.
  fs::permissions(real, fs::perms(0600));
  fs::path link = dir_ / "config.json";
  fs::create_symlink(real, link);
  // The link's path is passed, but the content and the permissions are checked on its target.
  ASSERT_TRUE(add_modifier_and_save(link, Config{}, "m", CargoPackageIndex{}).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(real), "{\n  \"modifiers\": {\n    \"m\": {}\n  },\n  \"package_indexes\": {}\n}");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(CoreConfigFile, LinkWhoseTargetIsMissingIsKeptAndItsTargetCreated) {
  fs::create_directories(dir_ / "real");
  fs::path link = dir_ / "config.json";
  // A relative target counts from the folder of the link, not from the working directory of the
  // test program.
  fs::create_symlink(fs::path("real") / "config.json", link);
  ASSERT_TRUE(add_modifier_and_save(link, Config{}, "m", CargoPackageIndex{}).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(dir_ / "real" / "config.json"), "{\n  \"modifiers\": {\n    \"m\": {}\n  },\n  \"package_indexes\": {}\n}");

  fs::path dangling = dir_ / "dangling.json";
  // The folder of the target is missing here as well, and it is not created for a link. The
  // message names the link that was passed in, not the target.
  fs::create_symlink(dir_ / "missing" / "config.json", dangling);
  auto failed = add_modifier_and_save(dangling, Config{}, "m", CargoPackageIndex{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Failed to write config to: " + dangling.string());
  EXPECT_TRUE(fs::is_symlink(dangling));

  // A link to itself can never be resolved. Only the failure and the surviving link are checked,
  // not the message.
  fs::create_symlink(dir_ / "loop", dir_ / "loop");
  EXPECT_FALSE(add_modifier_and_save(dir_ / "loop", Config{}, "m", CargoPackageIndex{}).has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "loop"));
}

TEST_F(CoreConfigFile, AddModifierCreatesFolders) {
  fs::path path = dir_ / "a" / "b" / "config.json";
  // Neither "a" nor "b" exists yet; for a path without links the missing folders are created on
  // the way.
  ASSERT_TRUE(add_modifier_and_save(path, Config{}, "", NamedPackageIndex{""}).has_value());
  EXPECT_EQ(read(path), "{\n  \"modifiers\": {\n    \"\": {\n      \"package_index_name\": \"\"\n    }\n  },\n"
                        "  \"package_indexes\": {}\n}");
}

TEST_F(CoreConfigFile, AddModifierFailures) {
  write(dir_ / "file", "x");
  auto folder = add_modifier_and_save(dir_ / "file" / "config.json", Config{}, "m", CargoPackageIndex{});
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "File exists (os error 17)");

  // The inner folder makes config.json a folder with content, which cannot be replaced by a file
  // and must still be there afterwards.
  fs::create_directories(dir_ / "config.json" / "inner");
  auto write_failure = add_modifier_and_save(dir_ / "config.json", Config{}, "m", CargoPackageIndex{});
  ASSERT_FALSE(write_failure.has_value());
  EXPECT_EQ(write_failure.error().message(), "Failed to write config to: " + (dir_ / "config.json").string());
  ASSERT_NE(write_failure.error().cause(), nullptr);
  EXPECT_TRUE(write_failure.error().cause()->is_io());
  EXPECT_TRUE(fs::exists(dir_ / "config.json" / "inner"));
  // The two entries are "file" and "config.json", so a failed write leaves no staged file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  // std::filesystem gives "/" as its own parent path, so a test for an empty parent would not
  // notice that there is no folder to write into.
  auto no_folder = add_modifier_and_save("/", Config{}, "m", CargoPackageIndex{});
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().message(), "Failed to find folder for config");
}

}  // namespace
}  // namespace tolvane::config
