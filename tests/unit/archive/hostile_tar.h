#pragma once

// Hostile tar input built byte for byte (libarchive's writer makes none of
// it): old-GNU sparse entries with any map, gzip-compressed.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::archive::testing {

inline constexpr std::int64_t ONE_TIB = std::int64_t{1} << 40;

// A numeric header field: octal when it fits, else base-256.
inline void put_number(std::string& h, std::size_t at, std::size_t width, std::int64_t value) {
  std::string digits;
  for (std::int64_t v = value; v > 0; v /= 8) digits.insert(digits.begin(), static_cast<char>('0' + v % 8));
  if (digits.size() < width) {
    digits.insert(digits.begin(), width - 1 - digits.size(), '0');
    h.replace(at, width - 1, digits);
    h[at + width - 1] = '\0';
    return;
  }
  h[at] = static_cast<char>(0x80);
  for (std::size_t k = 1; k < width; ++k) {
    const std::size_t shift = 8 * (width - 1 - k);
    h[at + k] = shift < 64 ? static_cast<char>((value >> shift) & 0xff) : '\0';
  }
}

// An old-GNU sparse entry ('S') named `name` of `realsize` bytes whose map
// is `chunks` ((offset, length) pairs, at most four, in the given order),
// each filled with 'x', followed by the end of the archive.
inline std::string gnu_sparse_tar(const std::string& name, std::int64_t realsize,
                                  const std::vector<std::pair<std::int64_t, std::int64_t>>& chunks) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  put_number(h, 100, 8, 0644);
  put_number(h, 108, 8, 0);
  put_number(h, 116, 8, 0);
  std::int64_t stored = 0;
  for (const auto& [offset, length] : chunks) stored += length;
  put_number(h, 124, 12, stored);
  put_number(h, 136, 12, 1'700'000'000);
  h[156] = 'S';
  h.replace(257, 8, std::string("ustar  \0", 8));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    put_number(h, 386 + 24 * i, 12, chunks[i].first);
    put_number(h, 386 + 24 * i + 12, 12, chunks[i].second);
  }
  put_number(h, 483, 12, realsize);
  h.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  put_number(h, 148, 7, sum);
  std::string data(static_cast<std::size_t>(stored), 'x');
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return h + data + std::string(1024, '\0');
}

inline std::string gzip(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace tolvane::archive::testing
