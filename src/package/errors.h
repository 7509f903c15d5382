#pragma once

// The error values of the package store. Errors are `base::Error`s; these
// functions make each variant with its fixed message, and the names below
// are what `base::Error::variant()` (or `find`) reports, so callers can
// tell variants apart. "FileList" and "Io" wrappers are transparent: they
// show the wrapped error's message and causes.

#include <string_view>

#include "archive/archive.h"
#include "base/error.h"

namespace tolvane::package {

// Variants of the unpack and install error (the "PackageImplError").
namespace package_impl_error {
inline constexpr std::string_view PACKAGE_TARBALL_OPEN = "PackageTarballOpen";
inline constexpr std::string_view PACKAGE_TEMPDIR = "PackageTempdir";
inline constexpr std::string_view PACKAGE_UNPACK = "PackageUnpack";
inline constexpr std::string_view MANIFEST_NOT_IN_FILE_LIST = "ManifestNotInFileList";
inline constexpr std::string_view PARSE_PLATFORM_IN_MANIFEST = "ParsePlatformInManifest";
inline constexpr std::string_view TARBALL_HAS_MULTIPLE_ROOT_FOLDERS = "TarballHasMultipleRootFolders";
inline constexpr std::string_view READ_MANIFEST = "ReadManifest";
inline constexpr std::string_view INVALID_ROOT_FOLDER_NAME = "InvalidRootFolderName";
inline constexpr std::string_view INVALID_VERSION_IN_MANIFEST = "InvalidVersionInManifest";
inline constexpr std::string_view INVALID_ENTRY = archive::INVALID_ENTRY;
inline constexpr std::string_view FILE_OUTSIDE_PACKAGE = "FileOutsidePackage";
inline constexpr std::string_view RESERVED_PATH = "ReservedPath";
inline constexpr std::string_view STAGED_NAME = "StagedName";
inline constexpr std::string_view FOLDER_OF_ANOTHER_PACKAGE = "FolderOfAnotherPackage";
inline constexpr std::string_view FILE_OF_THE_CORE = "FileOfTheCore";
inline constexpr std::string_view FILE_OF_ANOTHER_PACKAGE = "FileOfAnotherPackage";
inline constexpr std::string_view FILE_LIST = "FileList";
inline constexpr std::string_view IO = "Io";

// "Could not open package tarball", caused by the I/O error.
base::Error package_tarball_open(base::Error io);
// "Could not create temporary directory for tarball extraction".
base::Error package_tempdir(base::Error io);
// "Could not unpack package tarball", caused by the reader's error.
base::Error package_unpack(base::Error cause);
// "Package manifest not present in package file list".
base::Error manifest_not_in_file_list();
// "Could not parse platform in package manifest", caused by the
// ParsePlatformError.
base::Error parse_platform_in_manifest(base::Error parse_error);
// "Package tarball is invalid: Has multiple root folders".
base::Error tarball_has_multiple_root_folders();
// "Package tarball is invalid: Could not read package manifest", caused by
// the manifest error.
base::Error read_manifest(base::Error manifest_error);
// "Package tarball is invalid: Root folder name is incorrect".
base::Error invalid_root_folder_name();
// "Package tarball is invalid: Version in manifest is not a semantic
// version", caused by the version parser's error.
base::Error invalid_version_in_manifest(base::Error semver_error);
// "Package tarball is invalid: {}" over the archive reader's refusal of an
// entry that is no plain file with the bytes it declares (its message,
// such as "Entry is a sparse file: {path}").
base::Error invalid_entry(std::string_view refusal);
// "Package tarball is invalid: File list names a file outside the package:
// {}" (the path as text).
base::Error file_outside_package(std::string_view path);
// "Package tarball is invalid: File list names a path that the home
// directory keeps for itself: {}" (the path below the payload folder).
base::Error reserved_path(std::string_view path);
// "Package tarball is invalid: File list names a path with the name of a
// file that this program stages: {}" (the path below the payload folder).
base::Error staged_name(std::string_view path);
// "{} is a file of the installed package {}; a package may only replace its
// own files" (the path in the home, the owning package).
base::Error file_of_another_package(std::string_view path, std::string_view owner);
// "{} is a folder holding files of the installed package {}; a package may
// only replace its own files" (the folder in the home, the owning package).
base::Error folder_of_another_package(std::string_view path, std::string_view owner);
// "{} belongs to the core package tolvane, which only self-upgrade changes"
// (the path in the home).
base::Error file_of_the_core(std::string_view path);
// Transparent wrappers.
base::Error file_list(base::Error file_list_error);
base::Error io(base::Error io_error);
}  // namespace package_impl_error

// Variants of the installed-package error ("InstalledPackageError").
namespace installed_package_error {
inline constexpr std::string_view MANIFEST = "Manifest";
inline constexpr std::string_view PACKAGE_NOT_INSTALLED = "PackageNotInstalled";
inline constexpr std::string_view FILE_LIST = "FileList";
inline constexpr std::string_view IO = "Io";

// "Could not read package manifest", caused by the manifest error.
base::Error manifest(base::Error manifest_error);
// "Package is not installed".
base::Error package_not_installed();
// Transparent wrappers.
base::Error file_list(base::Error file_list_error);
base::Error io(base::Error io_error);
}  // namespace installed_package_error

// Variants of the manifest error ("ManifestError").
namespace manifest_error {
inline constexpr std::string_view OPEN_FILE = "OpenFile";
inline constexpr std::string_view SERIALIZATION = "Serialization";
base::Error open_file(base::Error io);
base::Error serialization(base::Error json_error);
}  // namespace manifest_error

// Variants of the file-list error ("FileListError").
namespace file_list_error {
inline constexpr std::string_view IO = "Io";
inline constexpr std::string_view SERIALIZATION = "Serialization";
inline constexpr std::string_view PACKAGE_FILES_FAILED_CHECKSUM = "PackageFilesFailedChecksum";
inline constexpr std::string_view MISSING_PACKAGE_FILES = "MissingPackageFiles";
base::Error io(base::Error io_error);
base::Error serialization(base::Error csv_error);
// `paths` is the ", "-separated list of the offending paths.
base::Error package_files_failed_checksum(std::string_view paths);
base::Error missing_package_files(std::string_view paths);
}  // namespace file_list_error

}  // namespace tolvane::package
