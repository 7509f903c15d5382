#pragma once

// Pieces of the Artifactory index's mirroring operations (the operations
// themselves are members of `ArtifactoryPackageIndex`), exposed for tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/url.h"

namespace tolvane::registry {

class ArtifactoryPackageIndex;

// Gives up to `buffer.size()` bytes; 0 only at the end.
using ChunkReader = std::function<base::Result<std::size_t>(std::span<char> buffer)>;

// The local name of a storage listing child: its `uri` without the leading
// slashes ("/index.json" and "//index.json" give "index.json").
std::string entry_name_from_listing_uri(std::string_view uri);

// The platform folders, file by file from the storage listing (an index
// without a token), or one archive per folder (an index with one). With
// `names` not empty, only those packages' version files and every
// "index.json" are written. A name that is no plain file name fails the
// operation before anything is fetched or written for it.
base::Status download_folder_files(const ArtifactoryPackageIndex& index, const std::vector<std::string>& folders,
                                   const std::vector<std::string>& names, const std::filesystem::path& target);
base::Status download_folder_archive(const ArtifactoryPackageIndex& index, const std::vector<std::string>& folders,
                                     const std::vector<std::string>& names, const std::filesystem::path& target);

// SipHash-1-3 with the given 128-bit key (two little-endian halves).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const unsigned char> data);

// The name of the package cache folder of an index: the base URL's host
// (empty without one), "-", and the SipHash-1-3 (zero key) of the count of
// texts as a little-endian 64-bit number followed by each text's bytes and
// 0xFF, the texts being the base URL's path and then the path segments.
std::string package_cache_folder_name(const config::Url& base_url, const std::vector<std::string>& path_segments);

}  // namespace tolvane::registry
