#pragma once

// A package's file list: the CSV file `files` naming every file of the
// package with its SHA-256 checksum, with the header "Filepath,Checksum".
// Paths in the file are relative to the folder holding the list; in memory
// they are absolute after reading.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tolvane::package {

// A listed path as its text. A std::filesystem::path keeps its parsed
// components besides the text, some hundred bytes more for every path, and
// lists of a hundred thousand files are held whole (the unpacked package,
// the store's lists): a listed path becomes a std::filesystem::path only
// where one is used.
class ListedPath {
 public:
  ListedPath() = default;
  ListedPath(std::string text) : text_(std::move(text)) {}
  ListedPath(const char* text) : text_(text) {}
  ListedPath(const std::filesystem::path& path) : text_(path.native()) {}

  operator std::filesystem::path() const { return std::filesystem::path(text_); }
  const std::string& native() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  std::filesystem::path filename() const { return std::filesystem::path(text_).filename(); }
  std::filesystem::path parent_path() const { return std::filesystem::path(text_).parent_path(); }

  friend bool operator==(const ListedPath& a, const ListedPath& b) { return a.text_ == b.text_; }
  // As paths compare: component by component.
  friend bool operator==(const ListedPath& a, const std::filesystem::path& b) {
    return std::filesystem::path(a.text_) == b;
  }

 private:
  std::string text_;
};

// A listed checksum: the text of the list's `Checksum` column, compared
// byte for byte. The 64 lowercase hexadecimal digits of a SHA-256 digest,
// which nearly every list holds, are kept as the digest's 32 bytes, in
// place of a text twice as long on the heap; any other text as it is.
class ListedChecksum {
 public:
  ListedChecksum() = default;
  ListedChecksum(std::string_view text);
  ListedChecksum(const std::string& text) : ListedChecksum(std::string_view(text)) {}
  ListedChecksum(const char* text) : ListedChecksum(std::string_view(text)) {}

  // The text, in `buffer` where it is a digest's.
  std::string_view text(std::array<char, 64>& buffer) const;
  std::string text() const;

  friend bool operator==(const ListedChecksum&, const ListedChecksum&) = default;
  friend bool operator==(const ListedChecksum& a, const std::string& b) { return a == ListedChecksum(b); }
  friend bool operator==(const ListedChecksum& a, const char* b) { return a == ListedChecksum(b); }

 private:
  std::variant<std::string, std::array<unsigned char, 32>> value_;
};

struct FileListEntry {
  ListedPath filepath;
  // 64 lowercase hexadecimal digits; compared byte for byte.
  ListedChecksum checksum;

  bool operator==(const FileListEntry&) const = default;
};

// Errors (variant names of `base::Error`):
//   "Io":            "I/O error during file list reading/writing", caused by
//                    the I/O error;
//   "Serialization": "Error during serialization/deserialization of file
//                    list", caused by the CSV reader's or writer's error;
//   "PackageFilesFailedChecksum": "Files in package file list failed checksum
//                    check: {}" (the paths, ", "-separated), no cause;
//   "MissingPackageFiles": "Expected files are missing: {}", no cause.

// Reads the list; every path comes back joined to the list's folder and
// canonicalised when the file exists.
base::Result<std::vector<FileListEntry>> read_file_list(const std::filesystem::path& list_path);

// The same for the list open as `fd` at `list_path`, in a folder that is its
// own canonical path and whose tree holds no symbolic link (a package's
// root folder as it was unpacked): a path of plain names ("a/b", none "."
// or "..") is then joined to the folder as text, which is what resolving it
// would give.
base::Result<std::vector<FileListEntry>> read_file_list_in_linkless_folder(int fd,
                                                                          const std::filesystem::path& list_path);

// The same with no file-system look-up at all: each path is joined to the
// list's folder and normalised as text ("." and ".." taken away). The
// package store reads installed lists this way (package/store_snapshot.h),
// in the frame the commit wrote them, and compares them, path by path,
// against the paths it computes for a package's files.
base::Result<std::vector<FileListEntry>> read_file_list_lexical(const std::filesystem::path& list_path);
// The same from the list open as `fd` (which stays the caller's), found at
// `list_path`.
base::Result<std::vector<FileListEntry>> read_file_list_lexical(int fd, const std::filesystem::path& list_path);

// Checks every listed file's digest (`sha256_file_hex` of its path), one
// file at a time. Missing files are reported before files with another
// digest ("MissingPackageFiles", "PackageFilesFailedChecksum", naming the
// paths); a file that cannot be read for another reason ends the check
// with "Io".
base::Status verify_file_list(const std::vector<FileListEntry>& entries);

// How a verification reads the listed file at `index`: its digest, none
// when the file is not there. A failure ends the verification with that
// error as it is.
using ListedFileReader =
    std::function<base::Result<std::optional<std::string>>(std::size_t index, const FileListEntry& entry)>;
// How a verification names a listed file in its errors.
using ListedFileName = std::function<std::string(const FileListEntry& entry)>;
// `verify_file_list` with each file read by `read` and named by `name` (an
// unpack reads the files it wrote beneath its folder, knows the digests of
// many, and names them from the package's root folder on).
base::Status verify_file_list(const std::vector<FileListEntry>& entries, const ListedFileReader& read,
                              const ListedFileName& name);

// Writes the list with paths relative to the list's folder. An empty list
// gives an empty file. The file is created (or truncated) in place.
base::Status write_file_list(const std::vector<FileListEntry>& entries, const std::filesystem::path& list_path);

// The list's bytes as `write_file_list` writes them, for callers that put the
// file in place themselves (a staged write). Each path is written relative
// to the list's folder, component by component, climbing with ".." where
// needed; unchanged where only one of the two is absolute or the folder
// holds "..".
base::Result<std::string> format_file_list(const std::vector<FileListEntry>& entries,
                                           const std::filesystem::path& list_path);

// The bytes of one list naming the entries of `parts` one after another,
// handed to `sink` some tens of kilobytes at a time: a list of many files is
// never held whole a second time. Fails with the "Serialization" error of a
// path that cannot be written, or with the error of `sink` as it gave it.
using FileListParts = std::span<const std::span<const FileListEntry>>;
base::Status format_file_list(FileListParts parts, const std::filesystem::path& list_path,
                              const std::function<base::Status(std::string_view bytes)>& sink);

}  // namespace tolvane::package
