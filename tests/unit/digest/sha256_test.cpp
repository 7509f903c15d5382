#include "digest/sha256.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>

namespace tolvane::digest {
namespace {

namespace fs = std::filesystem;

class Sha256Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvane-digest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  fs::path dir_;
};

std::string one_pass_hex(const std::string& content) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), md);
  std::string out;
  char buf[3];
  for (unsigned char b : md) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

TEST_F(Sha256Test, PublishedVectors) {
  EXPECT_EQ(sha256_file_hex(write("empty", "")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file_hex(write("abc", "abc")).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Sha256Test, ChunkedReadsMatchOnePass) {
  std::mt19937 rng(7);
  // Beyond one read buffer, not a multiple of the 64-byte block, and sizes
  // around the buffer boundary.
  for (std::size_t size : {std::size_t{8193}, std::size_t{(1 << 16) - 1}, std::size_t{1 << 16}, std::size_t{(1 << 16) + 1},
                           std::size_t{(3 << 20) + 17}}) {
    std::string content(size, '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    const auto path = write("f" + std::to_string(size), content);
    EXPECT_EQ(sha256_file_hex(path).value(), one_pass_hex(content)) << size;
  }
}

TEST_F(Sha256Test, SymbolicLinkFollowed) {
  const auto target = write("abc", "abc");
  fs::create_symlink(target, dir_ / "link");
  EXPECT_EQ(sha256_file_hex(dir_ / "link").value(), one_pass_hex("abc"));
}

TEST_F(Sha256Test, FolderAndMissingFileAreErrors) {
  auto folder = sha256_file_hex(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().os_errno(), EISDIR);
  auto missing = sha256_file_hex(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
  EXPECT_TRUE(missing.error().is_io());
}

// The background hasher must give the one-pass digest whatever the sizes of
// the pieces and wherever the pieces cut its chunks (256 KiB): nothing lost,
// doubled or reordered between the caller and the thread.
TEST(BackgroundSha256, MatchesOnePassForAnyCutOfTheInput) {
  std::mt19937 rng(11);
  constexpr std::size_t CHUNK = 256 * 1024;
  struct Case {
    std::size_t size;
    std::size_t piece;  // 0: random sizes up to 200 KB
  };
  for (const Case c : {Case{0, 1}, Case{3, 1}, Case{CHUNK - 1, 65536}, Case{CHUNK, 65536}, Case{CHUNK + 1, 65536},
                       Case{4 * CHUNK, CHUNK}, Case{9 * CHUNK + 5, 0}, Case{(20 << 20) + 3, 65536}, Case{3 * CHUNK, 7 * CHUNK}}) {
    std::string content(c.size, '\0');
    for (auto& ch : content) ch = static_cast<char>(rng());
    BackgroundSha256 digest;
    std::size_t at = 0;
    while (at < content.size()) {
      const std::size_t n = std::min(content.size() - at, c.piece != 0 ? c.piece : 1 + rng() % 200000);
      digest.update(content.data() + at, n);
      at += n;
    }
    EXPECT_EQ(digest.hex().value(), one_pass_hex(content)) << c.size << " in pieces of " << c.piece;
  }
}

// A download that fails half-way drops its hasher with chunks still queued:
// the thread must end without a hang.
TEST(BackgroundSha256, DroppedWithQueuedChunks) {
  const std::string piece(1 << 20, 'x');
  for (int i = 0; i < 20; ++i) {
    BackgroundSha256 digest;
    for (int k = 0; k < 8; ++k) digest.update(piece.data(), piece.size());
  }
}

}  // namespace
}  // namespace tolvane::digest
