#pragma once

// Helpers of the package store's tests: a scratch folder, environment
// variables set for one test, files, and package tarballs made by the
// fixture generator of the end-to-end tests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::package::testing {

namespace fs = std::filesystem;

class EnvGuard {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The lock file of this process's run in the home's tmp lives as long as
  // the run (the test process): it is no leftover.
  const std::string own_run = "run-" + std::to_string(::getpid()) + "-";
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(own_run)) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A scratch folder for one test, with TMPDIR and TOLVANE_HOME inside it.
// Packages are unpacked in the home's `tmp`, which `tmp()` names.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvane-package-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(tmp());
    fs::create_directories(dir_ / "system-tmp");
    env_.set("TMPDIR", (dir_ / "system-tmp").string());
    env_.set("TOLVANE_HOME", home().string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  fs::path tmp() const { return home() / "tmp"; }
  fs::path home() const { return dir_ / "home"; }

  // Runs the fixture generator; `args` are its command-line arguments
  // after the output path.
  fs::path tarball(const std::string& file_name, const std::string& args) {
    const fs::path out = dir_ / "tarballs" / file_name;
    const std::string cmd = "/usr/bin/python3 '" TOLVANE_PACKAGE_FIXTURES "' -o '" + out.string() + "' " + args +
                            " > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

  fs::path dir_;
  EnvGuard env_;
};

}  // namespace tolvane::package::testing
