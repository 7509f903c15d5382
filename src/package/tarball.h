#pragma once

// Package tarballs: a gzip-compressed tar archive with one root folder
// "{name}-{platform}-{version}" holding `manifest.json`, the file list
// `files` and the payload folder `data`. Unpacking puts it in a fresh
// temporary folder and verifies it before anything is installed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/stream.h"
#include "base/error.h"
#include "base/tempdir.h"
#include "package/file_list.h"
#include "package/manifest.h"

namespace tolvane::package {

// A verified package tarball unpacked into its own temporary folder, which
// is removed when this value is discarded.
class UnpackedPackage {
 public:
  UnpackedPackage(Manifest manifest, std::vector<FileListEntry> files, base::TempDir temp_dir, std::string root_name,
                  std::uint64_t file_bytes, std::optional<std::size_t> manifest_entry, bool linkless)
      : manifest(std::move(manifest)),
        files(std::move(files)),
        temp_dir_(std::move(temp_dir)),
        root_name_(std::move(root_name)),
        file_bytes_(file_bytes),
        manifest_entry_(manifest_entry),
        linkless_(linkless) {}

  Manifest manifest;
  // Absolute paths inside the temporary folder, in file-list order.
  std::vector<FileListEntry> files;

  const std::filesystem::path& temp_dir() const { return temp_dir_.path(); }
  // The root folder's name, checked against the manifest.
  const std::string& root_name() const { return root_name_; }
  // The size of the listed files, as they were verified.
  std::uint64_t file_bytes() const { return file_bytes_; }
  // The first entry of `files` that is the root folder's manifest (the
  // same file, whatever its name), as the verification found it; none when
  // the list does not name it.
  std::optional<std::size_t> manifest_entry() const { return manifest_entry_; }
  // The temporary folder's path leads to it through no link, and the
  // unpack made none: a path in it is its own resolved form.
  bool linkless() const { return linkless_; }

 private:
  base::TempDir temp_dir_;
  std::string root_name_;
  std::uint64_t file_bytes_;
  std::optional<std::size_t> manifest_entry_;
  bool linkless_;
};

// The digests of the files an unpack wrote, taken as it wrote them.
class UnpackedDigests;

// A tarball being unpacked into a fresh temporary folder, every file hashed
// as it is written, so that the file list is checked without reading the
// files again. Discarding it removes the folder.
class TarballUnpacking {
 public:
  // A new temporary folder "<prefix>-<pid>-XXXXXX" in `parent`, which must
  // exist ("PackageTempdir").
  static base::Result<TarballUnpacking> begin(const std::filesystem::path& parent, std::string_view prefix = ".tmp");
  TarballUnpacking(TarballUnpacking&&) noexcept;
  TarballUnpacking& operator=(TarballUnpacking&&) noexcept;
  ~TarballUnpacking();

  // Unpacks the archive read from `fd`, or pulled from `source` as it
  // arrives ("PackageUnpack", "InvalidEntry"; a failing source's or gate's
  // error is the cause of "PackageUnpack"). `gate` is asked before every
  // write (archive/archive.h).
  base::Status unpack(int fd);
  base::Status unpack(const archive::PullSource& source, const archive::WriteGate& gate = {});
  // Checks what was unpacked (root folder, manifest, file list, every
  // listed file and its checksum) and hands the folder on.
  base::Result<UnpackedPackage> finish() &&;

 private:
  TarballUnpacking(base::TempDir temp, std::unique_ptr<UnpackedDigests> digests);
  base::Status unpacked(base::Status status);

  base::TempDir temp_;
  std::unique_ptr<UnpackedDigests> digests_;
};

// Unpacks and verifies the tarball at `tarball`, in a new temporary folder
// ".tmp-<pid>-XXXXXX" in the home's `tmp` (made when missing). A listed
// payload path inside a folder or file that the home keeps for itself
// (`home::Layout::keeps_for_itself`) refuses the tarball ("ReservedPath"); so does an entry that is sparse or declares
// more bytes than the archive holds ("InvalidEntry"), before anything of it
// is written. Fails with a package-impl error (see
// package/errors.h); the temporary folder is gone again whenever it fails.
base::Result<UnpackedPackage> unpack_package_tarball(const std::filesystem::path& tarball);

// "{name}-{platform}-{version}" with the version in its semantic-version
// text form; fails with the version parser's error when it is none.
base::Result<std::string> package_root_folder_name(const Manifest& manifest);

// <temporary folder>/<root folder name>, and its `files` and `data`.
std::filesystem::path package_root_dir(const UnpackedPackage& unpacked);
std::filesystem::path package_file_list_path(const UnpackedPackage& unpacked);
std::filesystem::path package_data_dir(const UnpackedPackage& unpacked);

}  // namespace tolvane::package
