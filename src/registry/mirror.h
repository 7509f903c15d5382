#pragma once

// Mirroring an Artifactory package index: its `config.json` and platform
// folders copied into a local folder (file by file from the storage
// listing, or as one folder archive per platform when the index has a
// token), a local index tree uploaded back with PUT, and the package cache
// of the index copied. The overrides of `ArtifactoryPackageIndex` that use
// these live in mirror.cpp.
//
// Names that come from a listing or an archive become file names in the
// target folder only when they name one file of it: absolute names and
// names with a ".." component fail the operation; folders, nested paths and
// entries that are no regular file are left out.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "registry/artifactory.h"

namespace tolvane::registry {

// Every platform folder of `folders` from its storage listing, one GET per
// file, into `target`/folder. With `names` not empty only those version
// files and every "index.json" are copied.
base::Status download_folder_files(const ArtifactoryPackageIndex& index, const std::vector<std::string>& folders,
                                   const std::vector<std::string>& names, const std::filesystem::path& target);

// The same from one gzip-compressed tar archive per folder, streamed from
// the response into the files (never held whole). A folder the server does
// not have (404) stays an empty local folder.
base::Status download_folder_archive(const ArtifactoryPackageIndex& index, const std::vector<std::string>& folders,
                                     const std::vector<std::string>& names, const std::filesystem::path& target);

// SipHash with `c_rounds` compression and `d_rounds` finalisation rounds
// and the key (k0, k1) as two little-endian words.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);
// SipHash-1-3 with a key of 16 zero bytes.
std::uint64_t siphash13_zero_key(std::string_view bytes);

// The folder of `cache_home` that caches the index's package files:
// registry/cache/{host}-{hash} (the hash of the base URL's path and the
// index's path segments, as a decimal number).
std::filesystem::path package_cache_folder(const ArtifactoryPackageIndex& index,
                                           const std::filesystem::path& cache_home);

// Copies everything below `from` into `to` (created with its parents when
// missing), replacing files of the same name. Only folders and regular
// files are copied; anything else fails the copy.
base::Status copy_folder_content(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tolvane::registry
