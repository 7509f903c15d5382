/*
 * Checks how a helper program is found, run and read to learn which proxy to use. The pure steps
 * come first: turning the helper's output into an optional address, and searching a
 * colon-separated folder list. The fixture tests then run the whole path through real shell
 * scripts written to a temporary folder, with PATH and TOLVANE_HOME pointed into it. Both
 * variables belong to the whole process, so the fixture saves them before each test and puts them
 * back afterwards.
 */
#include "proxy/proxy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tolvane::proxy {
namespace {

namespace fs = std::filesystem;

TEST(InterpretAnswer, FirstLineIsTheAnswer) {
  const struct {
    std::string output;
    std::optional<std::string> proxy;
  } cases[] = {
      {"direct://", std::nullopt},
      {"direct://\n", std::nullopt},
      {"direct://anything else", std::nullopt},
      {"DIRECT://\n", "DIRECT://"},
      {"direct:/x\n", "direct:/x"},
      {"http://proxy:3128\r\nsecond line\n", "http://proxy:3128"},
      {"http://proxy:3128\r\r\n", "http://proxy:3128\r"},
      // Without a line feed the whole text counts, a carriage return too.
      {"http://proxy:3128\r", "http://proxy:3128\r"},
      {" http://p:1 \n", " http://p:1 "},
      {"\n", ""},
      {"\n\nhttp://p:1", ""},
  };
  for (const auto& c : cases) {
    auto got = interpret_answer(c.output);
    ASSERT_TRUE(got) << c.output << ": " << got.error().message();
    EXPECT_EQ(*got, c.proxy) << c.output;
  }
}

TEST(InterpretAnswer, RefusedAnswers) {
  const struct {
    std::string output;
    std::string message;
    std::vector<std::string> causes;
  } cases[] = {
      {"", "Proxy info was empty", {}},
      {"http://p\xff:1\n", "Cannot decode proxy info", {"invalid utf-8 sequence of 1 bytes from index 8"}},
      // Invalid bytes after the first line still make the answer unreadable.
      {"direct://\n\xc3", "Cannot decode proxy info", {"incomplete utf-8 byte sequence from index 10"}},
      {std::string("http://a\0b:1\n", 13),
       "The proxy address given by the 'proxy' helper program holds a NUL character",
       {}},
  };
  for (const auto& c : cases) {
    auto got = interpret_answer(c.output);
    ASSERT_FALSE(got) << c.output;
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().cause_messages(), c.causes);
  }
}

// Owns a fresh temporary folder, deleted with everything in it on destruction, so paths taken from
// it must not outlive it.
class Folder {
 public:
  Folder() {
    char tmpl[] = "/tmp/tv-proxy-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

  fs::path script(const fs::path& relative, const std::string& body, fs::perms perms = fs::perms(0755)) {
    const fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // still open for writing, so the script must be closed before a test runs it. An existing file
    // is overwritten.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, perms);
    return p;
  }

 private:
  fs::path path_;
};

TEST(FindInSearchPath, TakesTheFirstExecutableRegularFile) {
  Folder f;
  f.script("a/proxy", "", fs::perms(0644));  // not executable
  fs::create_directories(f.path() / "b/proxy");  // a folder
  const fs::path c = f.script("c/proxy", "");
  f.script("d/proxy", "");
  const std::string path = (f.path() / "none").string() + ":" + (f.path() / "a").string() + ":" +
                           (f.path() / "b").string() + ":" + (f.path() / "c").string() + ":" +
                           (f.path() / "d").string();
  // The search passes over a missing folder, a file without execute permission and a directory,
  // then stops at "c" without reaching "d".
  EXPECT_EQ(find_in_search_path("proxy", path, std::nullopt), c);
  EXPECT_EQ(find_in_search_path("proxy", (f.path() / "a").string(), std::nullopt), std::nullopt);
}

TEST(FindInSearchPath, RelativeEntriesNeedTheCurrentFolder) {
  Folder f;
  const fs::path rel = f.script("rel/proxy", "");
  f.script("proxy", "");
  EXPECT_EQ(find_in_search_path("proxy", "rel", f.path()), rel);
  // An empty entry is the current folder.
  EXPECT_EQ(find_in_search_path("proxy", "nowhere:", f.path()), f.path() / "." / "proxy");
  // With no current folder given, "rel" and both empty entries are skipped rather than resolved
  // against the process's own.
  EXPECT_EQ(find_in_search_path("proxy", "rel::", std::nullopt), std::nullopt);
}

// Runs detect_proxy with PATH pointing at one folder and the home elsewhere.
class DetectProxy : public ::testing::Test {
 protected:
  // PATH holds just this one folder, so helper scripts must use shell builtins or absolute paths
  // such as /bin/sleep.
  void SetUp() override {
    save("PATH");
    save("TOLVANE_HOME");
    ::setenv("PATH", (folder_.path() / "bin").c_str(), 1);
    ::setenv("TOLVANE_HOME", (folder_.path() / "home").c_str(), 1);
  }
  void TearDown() override {
    // A variable that was unset is removed again, not left as an empty string.
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void save(const char* name) {
    const char* v = std::getenv(name);
    // The value is copied because a later setenv may invalidate the pointer from getenv.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  Folder folder_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DetectProxy, AsksTheHelperAboutTheCheckAddress) {
  // Prints the argument count and the first argument, so the "1:" prefix proves the address is the
  // sole argument.
  folder_.script("bin/proxy", "printf '%s\\n' \"$#:$1\"; exit 4\n");
  auto got = detect_proxy();
  ASSERT_TRUE(got) << got.error().message();
  // A non-zero exit does not matter; the answer is taken at its word.
  EXPECT_EQ(*got, "1:" + std::string(check_url()));
}

TEST_F(DetectProxy, HomeHelperWhenPathHasNone) {
  folder_.script("home/proxy_utils/proxy", "echo http://home:1\n");
  auto got = detect_proxy();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "http://home:1");

  folder_.script("bin/proxy", "echo http://path:1\n");
  got = detect_proxy();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "http://path:1");

  ::unsetenv("PATH");
  got = detect_proxy();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "http://home:1");
}

// A colon separates entries in a search path, so the home folder has to be looked up whole, not
// split into "ho" and "me/proxy_utils".
TEST_F(DetectProxy, HomeWithAColonInItsPath) {
  ::setenv("TOLVANE_HOME", (folder_.path() / "ho:me").c_str(), 1);
  folder_.script("ho:me/proxy_utils/proxy", "echo http://colon:1\n");
  auto got = detect_proxy();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "http://colon:1");
}

TEST_F(DetectProxy, MissingHelper) {
  auto got = detect_proxy();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "The 'proxy' helper program was not found in the system PATH nor $HOME/.tolvane/proxy_utils/");
  EXPECT_EQ(got.error().cause(), nullptr);
}

TEST_F(DetectProxy, HelperThatCannotStart) {
  const fs::path helper = folder_.script("bin/proxy", "");
  // Rewriting the file keeps its execute permission, so the search still finds it. The start then
  // fails with "No such file" because the interpreter is missing, not the script.
  std::ofstream(helper) << "#!/nonexistent/interpreter\n";
  auto got = detect_proxy();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Failed to retrieve proxy info");
  EXPECT_EQ(got.error().cause_messages(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST_F(DetectProxy, HelperPastItsLimits) {
  // The address is printed at once and fits in 100 bytes, yet it is discarded because the helper
  // outlives the time limit.
  const fs::path helper = folder_.script("bin/proxy", "echo http://late:1; exec /bin/sleep 30\n");
  auto got = detect_proxy({.max_answer_bytes = 100, .time_limit = std::chrono::milliseconds(300)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Failed to retrieve proxy info");
  EXPECT_EQ(got.error().cause_messages(),
            std::vector<std::string>{"the helper program '" + helper.string() +
                                     "' did not finish within 300 ms and was stopped"});

  // Each line is 11 bytes, so the tenth passes the 100-byte limit long before the ten seconds are
  // up.
  folder_.script("bin/proxy", "exec /usr/bin/yes http://p:1\n");
  got = detect_proxy({.max_answer_bytes = 100, .time_limit = std::chrono::seconds(10)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().cause_messages(),
            std::vector<std::string>{"the helper program '" + helper.string() + "' wrote more than 100 bytes and was stopped"});
}

TEST(SetProxyEnvironment, SetsTheFourVariables) {
  ASSERT_TRUE(set_proxy_environment("http://p:1"));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
    ASSERT_NE(std::getenv(name), nullptr);
    EXPECT_STREQ(std::getenv(name), "http://p:1");
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace tolvane::proxy
