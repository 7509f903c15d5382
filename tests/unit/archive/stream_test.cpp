#include "archive/stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tolvane::archive {
namespace {

// A gzip-compressed tar archive made by the system's tar.
std::string make_archive(const std::string& script) {
  char dir[] = "/tmp/tv-stream-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return {};
  const std::string d = dir;
  const std::string cmd = "cd " + d + " && mkdir in && cd in && " + script + " && tar -czf ../a.tgz --format=gnu * ";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(d + "/a.tgz", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::system(("rm -rf " + d).c_str());
  return ss.str();
}

ChunkSource from_memory(const std::string& bytes, std::size_t piece) {
  auto pos = std::make_shared<std::size_t>(0);
  return [&bytes, piece, pos](std::span<char> buffer) -> base::Result<std::size_t> {
    const std::size_t n = std::min({piece, buffer.size(), bytes.size() - *pos});
    std::copy_n(bytes.data() + *pos, n, buffer.data());
    *pos += n;
    return n;
  };
}

TEST(TarStream, GivesEveryEntryWithItsContentInPieces) {
  const std::string tgz = make_archive("printf a > one && head -c 100000 /dev/urandom > two && mkdir d && printf c > d/three");
  ASSERT_FALSE(tgz.empty());
  std::vector<std::pair<std::string, std::size_t>> seen;
  auto status = read_tar_gz_stream(from_memory(tgz, 1000), [&](std::string_view path, const ChunkSource& content) {
    std::size_t total = 0;
    char buffer[333];
    for (;;) {
      auto n = content(buffer);
      if (!n) return base::Status(base::fail(n.error()));
      if (*n == 0) break;
      total += *n;
    }
    seen.emplace_back(path, total);
    return base::Status();
  });
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{{"d/", 0}, {"d/three", 1}, {"one", 1}, {"two", 100000}}));
}

TEST(TarStream, UnreadContentIsSkippedAndVisitErrorsEndTheReading) {
  const std::string tgz = make_archive("printf a > one && printf b > two");
  std::vector<std::string> paths;
  ASSERT_TRUE(read_tar_gz_stream(from_memory(tgz, 7), [&](std::string_view path, const ChunkSource&) {
    paths.emplace_back(path);
    return base::Status();
  }));
  EXPECT_EQ(paths, (std::vector<std::string>{"one", "two"}));
  auto stopped = read_tar_gz_stream(from_memory(tgz, 7), [&](std::string_view, const ChunkSource&) {
    return base::Status(base::fail("stop"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "stop");
}

TEST(TarStream, InputFailuresAndDamagedArchives) {
  auto failing = read_tar_gz_stream(
      [](std::span<char>) -> base::Result<std::size_t> { return base::fail("connection reset"); },
      [](std::string_view, const ChunkSource&) { return base::Status(); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "connection reset");

  std::string tgz = make_archive("head -c 50000 /dev/urandom > one");
  tgz.resize(tgz.size() / 2);
  auto truncated = read_tar_gz_stream(from_memory(tgz, 4096), [](std::string_view, const ChunkSource& content) {
    char buffer[8192];
    for (;;) {
      auto n = content(buffer);
      if (!n) return base::Status(base::fail(n.error()));
      if (*n == 0) return base::Status();
    }
  });
  EXPECT_FALSE(truncated);
}

}  // namespace
}  // namespace tolvane::archive
