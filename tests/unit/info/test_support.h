/*
 * Puts the code under test into surroundings that a test controls and can inspect. capture_stdout
 * swaps a file descriptor for the length of one call, and TempHome an environment variable for the
 * length of a scope. Both belong to the whole process, so tests that use them cannot run side by
 * side in threads. write_file and gzip supply the content for files in the folder that core_share
 * returns.
 */
#pragma once

// Helpers of the info tests: standard output captured into a file, a
// temporary home directory, and gzip fixtures.

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "output/output.h"

namespace tolvane::info::testing {

// Runs `body` with file descriptor 1 pointing at a temporary file and
// returns what was written.
inline std::string capture_stdout(const std::function<void()>& body) {
  // The name is a writable array because mkstemp replaces the six X characters in place.
  char name[] = "/tmp/info-test-stdout-XXXXXX";
  const int fd = ::mkstemp(name);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  // The body must flush what it buffers: bytes that reach descriptor 1 after it is put back are
  // not captured.
  body();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  std::ifstream in(name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(name);
  return text;
}

inline std::shared_ptr<output::Output> text_output() { return output::Output::create({}); }
inline std::shared_ptr<output::Output> json_output(bool skip_overhead = false) {
  output::OutputFlags flags;
  flags.json_output = true;
  flags.skip_overhead = skip_overhead;
  return output::Output::create(flags);
}

// A fresh home directory set as TOLVANE_HOME for the test's lifetime.
class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/info-test-home-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TOLVANE_HOME")) old_ = old;
    ::setenv("TOLVANE_HOME", root_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      ::setenv("TOLVANE_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("TOLVANE_HOME");
    }
    std::filesystem::remove_all(root_);
  }
  const std::filesystem::path& root() const { return root_; }
  // Creates the folders too, so a file can be written there at once. Calling it again does no
  // harm.
  std::filesystem::path core_share() const {
    auto dir = root_ / "share" / "tolvane-core";
    std::filesystem::create_directories(dir);
    return dir;
  }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::string gzip(const std::string& bytes) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single deflate call can finish. The string is cut
  // to the bytes produced afterwards.
  std::string out(deflateBound(&zs, bytes.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace tolvane::info::testing
