#include "package/streamed_unpack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "digest/sha256.h"
#include "platform/platform.h"
#include "support.h"

namespace tolvane::package {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;

constexpr const char* BASE_ARGS = "--name tolvane-foo --version 1.2.0";
constexpr std::size_t ZEROS = std::size_t{16} << 20;

// Small numbers, so that a few megabytes show what the real ones bound.
constexpr StreamLimits LIMITS{
    .expansion = 4, .allowance = std::size_t{1} << 20, .after_failure = 256 << 10, .after_end = 16 << 10};

std::string sha256(const std::string& bytes) {
  digest::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return *sha.hex();
}

// Bytes that are no gzip, the same for the same `state` to begin with.
void fill_noise(std::span<char> buffer, std::uint32_t& state) {
  for (char& c : buffer) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
}

// A download: the tarball's bytes, then `tail` bytes that are not gzip
// (none: without end), handed out in pieces as a network hands them.
// Before each piece it tells `before_read` how many bytes went out so far.
class Download final : public registry::PackageStream {
 public:
  Download(std::string tarball, std::optional<std::uint64_t> tail, std::string checksum,
           std::function<void(std::uint64_t handed)> before_read)
      : tarball_(std::move(tarball)),
        tail_(tail),
        checksum_(std::move(checksum)),
        before_read_(std::move(before_read)) {}

  registry::RegistryResult<std::size_t> read(std::span<char> buffer) override {
    before_read_(handed_);
    // What no bound lets through: failing here ends a test that would wait
    // for ever.
    if (handed_ > tarball_.size() + (std::uint64_t{64} << 20)) {
      return std::unexpected(registry::RegistryError::unexpected_error("read without end"));
    }
    std::size_t n = std::min<std::size_t>(buffer.size(), 60'000);
    if (handed_ < tarball_.size()) {
      n = std::min<std::size_t>(n, tarball_.size() - handed_);
      std::copy_n(tarball_.data() + handed_, n, buffer.data());
    } else {
      if (tail_) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *tail_ - (handed_ - tarball_.size())));
      fill_noise(buffer.first(n), noise_);
    }
    sha_.update(buffer.data(), n);
    handed_ += n;
    return n;
  }

  registry::RegistryResult<void> finish() override {
    if (*sha_.hex() != checksum_) {
      return std::unexpected(registry::RegistryError::package_checksum_failure("tolvane-foo-x86_64-unknown-linux-gnu"));
    }
    return {};
  }

  std::uint64_t handed() const { return handed_; }

 private:
  std::string tarball_;
  std::optional<std::uint64_t> tail_;
  std::string checksum_;
  std::function<void(std::uint64_t)> before_read_;
  digest::Sha256 sha_;
  std::uint64_t handed_ = 0;
  std::uint32_t noise_ = 1;
};

// What the bytes below `dir` add up to, the kept rest of a download aside.
// The bytes of the files unpacked in `dir` so far; `kept` is set once the
// rest of a download is kept there.
std::uint64_t unpacked_bytes(const fs::path& dir, bool& kept) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    if (e.path().native().ends_with(".rest")) {
      kept = true;
    } else {
      total += e.file_size();
    }
  }
  return total;
}

registry::ResolvedPackage resolved_package(std::string checksum) {
  auto version = semver::Version::parse("1.2.0");
  auto platform = platform::parse_platform("x86_64-unknown-linux-gnu");
  return registry::ResolvedPackage{
      registry::IndexEntry{"tolvane-foo-x86_64-unknown-linux-gnu", *version, std::move(checksum), false},
      "tolvane-foo", *platform};
}

enum class Outcome { Installs, ChecksumFailure, UnpackFailure, TrailingData };

struct Case {
  const char* name;
  bool bomb;     // the payload is ZEROS zero bytes, else one small file
  bool hostile;  // a link out of the folder fails the unpack
  std::optional<std::uint64_t> tail;
  bool right_checksum;  // of all the bytes the download hands out
  Outcome outcome;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case CASES[] = {
    {"Ordinary", false, false, 0, true, Outcome::Installs},
    {"OrdinaryNotTheIndexs", false, false, 0, false, Outcome::ChecksumFailure},
    {"Bomb", true, false, 0, true, Outcome::Installs},
    {"BombNotTheIndexs", true, false, 0, false, Outcome::ChecksumFailure},
    {"HostileEndingSoonNotTheIndexs", false, true, 1000, false, Outcome::ChecksumFailure},
    {"HostileEndingSoon", false, true, 1000, true, Outcome::UnpackFailure},
    {"HostileWithoutEnd", false, true, std::nullopt, false, Outcome::UnpackFailure},
    {"RoomForTheGzipTrailer", false, false, LIMITS.after_end / 2, true, Outcome::Installs},
    {"MoreAfterTheEnd", false, false, LIMITS.after_end * 4, true, Outcome::TrailingData},
    {"WithoutEndAfterTheEnd", false, false, std::nullopt, false, Outcome::TrailingData},
    {"BombWithMoreAfterTheEnd", true, false, LIMITS.after_end * 4, true, Outcome::TrailingData},
};

class StreamedUnpack : public testing::ScratchTest, public ::testing::WithParamInterface<Case> {
 protected:
  std::string package_tarball(const Case& c) {
    std::string args = BASE_ARGS;
    if (c.bomb) {
      const fs::path zeros = dir_ / "zeros";
      std::ofstream(zeros).close();
      fs::resize_file(zeros, ZEROS);
      args += " --file 'share/zeros=@" + zeros.string() + "'";
    } else {
      args += " --file 'bin/tolvane-foo=#!/bin/sh:755'";
    }
    if (c.hostile) args += " --break symlink_escape --outside '" + (dir_ / "outside").string() + "'";
    return read_file(tarball("package.tar.gz", args));
  }
};

TEST_P(StreamedUnpack, WritesWithinItsBoundBeforeItsChecksumAndReadsLittlePastAFailureOrItsEnd) {
  const Case& c = GetParam();
  const std::uint64_t buffer = 64 << 10;  // what one read may take beyond a bound
  const std::string tarball = package_tarball(c);
  std::string whole = tarball;
  if (c.tail) {
    std::string rest(*c.tail, '\0');
    std::uint32_t state = 1;
    fill_noise(rest, state);
    whole += rest;
  }
  const fs::path download_dir = dir_ / "download";
  fs::create_directories(download_dir);
  std::uint64_t most_over = 0;
  bool kept = false;
  Download download(tarball, c.tail, c.right_checksum ? sha256(whole) : std::string(64, '0'),
                    [&](std::uint64_t handed) {
                      const std::uint64_t bound = LIMITS.expansion * handed + LIMITS.allowance;
                      const std::uint64_t written = unpacked_bytes(download_dir, kept);
                      if (written > bound) most_over = std::max(most_over, written - bound);
                    });
  const registry::ResolvedPackage resolved = resolved_package("unused");
  auto streamed = stream_and_unpack(download, download_dir, resolved, LIMITS);

  EXPECT_EQ(most_over, 0u) << "bytes written past the bound before the checksum";
  // A bomb's rest waits compressed; nothing else comes near the bound.
  EXPECT_EQ(kept, c.bomb);
  // What is left is the unpacked package's folder: a failed unpack's is
  // gone, and the rest kept goes once the unpack is over.
  EXPECT_EQ(names_in(download_dir).size(), streamed.tarball && streamed.package ? 1u : 0u);
  switch (c.outcome) {
    case Outcome::Installs:
      ASSERT_TRUE(streamed.tarball) << streamed.tarball.error().error().debug();
      ASSERT_TRUE(streamed.package) << streamed.package.error().debug();
      if (c.bomb) {
        EXPECT_EQ(fs::file_size(package_data_dir(*streamed.package) / "share/zeros"), ZEROS);
      }
      break;
    case Outcome::ChecksumFailure:
      ASSERT_FALSE(streamed.tarball);
      EXPECT_EQ(streamed.tarball.error().kind(), registry::RegistryErrorKind::PackageChecksumFailure);
      break;
    case Outcome::UnpackFailure:
      ASSERT_TRUE(streamed.tarball) << streamed.tarball.error().error().debug();
      ASSERT_FALSE(streamed.package);
      EXPECT_EQ(streamed.package.error().message(), "Could not unpack package tarball");
      EXPECT_LE(download.handed(), tarball.size() + LIMITS.after_failure + buffer);
      break;
    case Outcome::TrailingData:
      ASSERT_TRUE(streamed.tarball) << streamed.tarball.error().error().debug();
      ASSERT_FALSE(streamed.package);
      EXPECT_EQ(streamed.package.error().message(),
                "The download of tolvane-foo-x86_64-unknown-linux-gnu-1.2.0 goes on past the end of its tarball");
      EXPECT_LE(download.handed(), tarball.size() + LIMITS.after_end + buffer);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Downloads, StreamedUnpack, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::package
