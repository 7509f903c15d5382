/*
 * Checks where the home directory is taken from, which folder paths are built on it, which names
 * it reserves and when a `locked` marker counts as a lock. Lookup tests change the process
 * environment through EnvGuard, which puts the old values back at scope end, so one case does not
 * leak into the next. Cases without a password entry run in child processes, because the switch of
 * user cannot be undone. Lock tests use real files in a fresh temporary directory.
 */
#include "home/home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace tolvane::home {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one test and puts them back.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Copies the value before it is changed, because the pointer from getenv may not survive setenv
  // or unsetenv. An absent variable is kept as nullopt, so the destructor unsets it instead of
  // leaving it empty.
  void remember(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string password_home() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_dir : "";
}

TEST(HomeDir, Lookup) {
  struct Case {
    const char* tolvane_home;
    const char* home;
    std::string expected;
  };
  const std::string db = password_home();
  // TOLVANE_HOME wins whenever it is set, even if empty or relative, and comes back unchanged.
  // HOME gets `.tolvane` appended without a doubled slash: "/home/u/" gives "/home/u/.tolvane". An
  // empty HOME counts as unset, and the password entry takes over.
  const Case cases[] = {
      {"/opt/t", "/home/u", "/opt/t"},
      {"", "/home/u", ""},
      {"rel/dir", "/home/u", "rel/dir"},
      {nullptr, "/home/u", "/home/u/.tolvane"},
      {nullptr, "/home/u/", "/home/u/.tolvane"},
      {nullptr, "", (fs::path(db) / ".tolvane").string()},
      {nullptr, nullptr, (fs::path(db) / ".tolvane").string()},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("TOLVANE_HOME", c.tolvane_home);
    env.set("HOME", c.home);
    auto home = home_dir();
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(home->string(), c.expected) << (c.tolvane_home ? c.tolvane_home : "(unset)") << " / "
                                          << (c.home ? c.home : "(unset)");
  }
}

TEST(HomeDir, FoldersJoined) {
  {
    EnvGuard env;
    env.set("TOLVANE_HOME", "/opt/t");
    EXPECT_EQ(bin_dir(), fs::path("/opt/t/bin"));
    EXPECT_EQ(share_dir("tolvane-core").value(), fs::path("/opt/t/share/tolvane-core"));
    EXPECT_EQ(logs_dir().value(), fs::path("/opt/t/logs"));
    EXPECT_EQ(tmp_dir().value(), fs::path("/opt/t/tmp"));
    EXPECT_EQ(installed_dir().value(), fs::path("/opt/t/installed"));
    EXPECT_EQ(proxy_utils_dir().value(), fs::path("/opt/t/proxy_utils"));
  }
  {
    EnvGuard env;
    env.set("TOLVANE_HOME", "");
    EXPECT_EQ(bin_dir(), fs::path("bin"));
  }
}

// What the home keeps for itself is named by its first component alone:
// the folders that packages fill are not among them, nor a longer name.
TEST(HomeLayout, WhatTheHomeKeepsForItself) {
  for (const char* name : {"installed", "config", "tmp", "cache", "logs", "locked"}) {
    EXPECT_TRUE(Layout::keeps_for_itself(name)) << name;
  }
  for (const char* name : {"bin", "lib", "share", "proxy_utils", "", "installed2", "tmp.old", "Config"}) {
    EXPECT_FALSE(Layout::keeps_for_itself(name)) << name;
  }
}

// A user id without a password entry, with HOME and TOLVANE_HOME unset: only
// root can switch to it, so the test needs root.
void become_unknown_user() {
  ::unsetenv("TOLVANE_HOME");
  ::unsetenv("HOME");
  constexpr uid_t NOBODY_KNOWN = 54321;
  // Exit code 77 is neither 0 nor 101, the codes the callers expect, so a failed switch fails the
  // test instead of carrying on as root.
  if (::getpwuid(NOBODY_KNOWN) != nullptr || ::setuid(NOBODY_KNOWN) != 0) std::_Exit(77);
}

TEST(HomeDir, NotFoundWithoutAnySource) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user without a password entry";
  // The block runs in a child process, so the lost root rights and unset variables do not reach
  // later tests; its exit code carries the result back.
  EXPECT_EXIT(
      {
        become_unknown_user();
        auto home = home_dir();
        const bool ok = !home && home.error().message() == "Home directory not found" &&
                        home.error().os_errno() == ENOENT && home.error().is_io();
        const bool share_passes_it_up = !share_dir("x") && share_dir("x").error().message() == "Home directory not found";
        std::_Exit(ok && share_passes_it_up ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // bin_dir returns a plain path and cannot pass the error up, so the process is expected to end
  // with 101 and a message. Exit 0 is reached only if bin_dir returns, which fails the test.
  EXPECT_EXIT(
      {
        become_unknown_user();
        (void)bin_dir();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), "Could not get the home directory of the current user");
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/tolvane-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LockTest, MarkerKinds) {
  EXPECT_FALSE(check_home_locked(dir_).has_value());
  EXPECT_FALSE(check_home_locked(dir_ / "missing").has_value());

  fs::create_symlink(dir_ / "nowhere", dir_ / "locked");
  EXPECT_FALSE(check_home_locked(dir_).has_value()) << "a dangling link does not lock";
  fs::remove(dir_ / "locked");

  fs::create_directory(dir_ / "locked");
  EXPECT_TRUE(check_home_locked(dir_).has_value());
  fs::remove(dir_ / "locked");

  std::ofstream(dir_ / "locked") << "";
  auto locked = check_home_locked(dir_);
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(locked->root, dir_);
  EXPECT_EQ(locked->lock_file, dir_ / "locked");
  fs::remove(dir_ / "locked");

  std::ofstream(dir_ / "target") << "";
  // A link counts as its target does: this one resolves to an existing file and locks, unlike the
  // dangling one above.
  fs::create_symlink(dir_ / "target", dir_ / "locked");
  EXPECT_TRUE(check_home_locked(dir_).has_value());
}

TEST(Locked, MessageAndDebug) {
  const Locked locked{"/h", "/h/locked"};
  EXPECT_EQ(locked.message(),
            "The Tolvane home directory '/h' is locked. This prevents accidental changes to the installed commands. "
            "To unlock the directory, delete '/h/locked'");
  EXPECT_EQ(locked.debug(), "Locked { root: \"/h\", lock_file: \"/h/locked\" }");
  const auto error = locked.to_error();
  EXPECT_EQ(error.message(), locked.message());
  EXPECT_EQ(error.variant(), "Locked");
  EXPECT_EQ(error.cause(), nullptr);

  // 0xff is not valid UTF-8. The message shows the replacement character U+FFFD (bytes ef bf bd)
  // in its place, while debug keeps the byte visible as an escape.
  const Locked bad{"/h\xff", "/h\xff/locked"};
  EXPECT_NE(bad.message().find("'/h\xef\xbf\xbd' is locked"), std::string::npos);
  EXPECT_EQ(bad.debug(), "Locked { root: \"/h\\xff\", lock_file: \"/h\\xff/locked\" }");

  // ASCII right after a non-ASCII character is still escaped.
  const Locked mixed{"/h\xc3\xa9\n\"", "/l"};
  EXPECT_EQ(mixed.debug(), "Locked { root: \"/h\xc3\xa9\\n\\\"\", lock_file: \"/l\" }");
}

}  // namespace
}  // namespace tolvane::home
