/*
 * Builds the error values of the package code, grouped by the operation that fails. Each function
 * pairs a variant, which code can test, with a text for the user, and keeps no state. Errors nest:
 * a lower failure is moved in as the cause, so a file list failure can become a package or
 * installed-package error without losing its origin. Where the outer level has nothing to add, it
 * passes on a variant and the cause without a text of its own.
 */
#include "package/errors.h"

#include <string>

namespace tolvane::package {

namespace {

// For failures found by this program's own checks, where no lower error exists to carry along.
base::Error plain(std::string_view variant, std::string message) {
  return base::Error::make(std::string(variant), std::move(message));
}

// Takes the cause by value and moves it on, so a caller that moves its error in must not use it
// afterwards.
base::Error caused(std::string_view variant, std::string message, base::Error cause) {
  return base::Error::context(std::string(variant), std::move(message), std::move(cause));
}

}  // namespace

namespace package_impl_error {
base::Error package_tarball_open(base::Error io) {
  return caused(PACKAGE_TARBALL_OPEN, "Could not open package tarball", std::move(io));
}
base::Error package_tempdir(base::Error io) {
  return caused(PACKAGE_TEMPDIR, "Could not create temporary directory for tarball extraction", std::move(io));
}
base::Error package_unpack(base::Error cause) {
  return caused(PACKAGE_UNPACK, "Could not unpack package tarball", std::move(cause));
}
// There is no cause to pass: the list itself was readable, and what failed is the rule that it
// must name the manifest.
base::Error manifest_not_in_file_list() {
  return plain(MANIFEST_NOT_IN_FILE_LIST, "Package manifest not present in package file list");
}
base::Error parse_platform_in_manifest(base::Error parse_error) {
  return caused(PARSE_PLATFORM_IN_MANIFEST, "Could not parse platform in package manifest", std::move(parse_error));
}
base::Error tarball_has_multiple_root_folders() {
  return plain(TARBALL_HAS_MULTIPLE_ROOT_FOLDERS, "Package tarball is invalid: Has multiple root folders");
}
base::Error read_manifest(base::Error manifest_error) {
  return caused(READ_MANIFEST, "Package tarball is invalid: Could not read package manifest",
                std::move(manifest_error));
}
base::Error invalid_root_folder_name() {
  return plain(INVALID_ROOT_FOLDER_NAME, "Package tarball is invalid: Root folder name is incorrect");
}
base::Error invalid_version_in_manifest(base::Error semver_error) {
  return caused(INVALID_VERSION_IN_MANIFEST, "Package tarball is invalid: Version in manifest is not a semantic version",
                std::move(semver_error));
}
// The refusal is appended as it comes, so it must read as the end of the sentence: "x" gives
// "Package tarball is invalid: x".
base::Error invalid_entry(std::string_view refusal) {
  return plain(INVALID_ENTRY, "Package tarball is invalid: " + std::string(refusal));
}
base::Error file_outside_package(std::string_view path) {
  return plain(FILE_OUTSIDE_PACKAGE,
               "Package tarball is invalid: File list names a file outside the package: " + std::string(path));
}
// The adjacent literals join before the + applies, so the space ending the first one is what
// separates "for" from "itself".
base::Error reserved_path(std::string_view path) {
  return plain(RESERVED_PATH, "Package tarball is invalid: File list names a path that the home directory keeps for "
                              "itself: " + std::string(path));
}
base::Error staged_name(std::string_view path) {
  return plain(STAGED_NAME, "Package tarball is invalid: File list names a path with the name of a file that this "
                            "program stages: " + std::string(path));
}
// Both arguments are plain text views, so swapping them would compile and blame the wrong package.
// Path "bin/a" and owner "b" give "bin/a is a file of the installed package b; ...".
base::Error file_of_another_package(std::string_view path, std::string_view owner) {
  return plain(FILE_OF_ANOTHER_PACKAGE, std::string(path) + " is a file of the installed package " +
                                            std::string(owner) + "; a package may only replace its own files");
}
// Differs from the case above in what stands at the path: a folder with another package's files in
// it, where the owner named is that of the files.
base::Error folder_of_another_package(std::string_view path, std::string_view owner) {
  return plain(FOLDER_OF_ANOTHER_PACKAGE, std::string(path) + " is a folder holding files of the installed package " +
                                              std::string(owner) + "; a package may only replace its own files");
}
// Takes no owner, as the text names the core package itself.
base::Error file_of_the_core(std::string_view path) {
  return plain(FILE_OF_THE_CORE,
               std::string(path) + " belongs to the core package tolvane, which only self-upgrade changes");
}
// Adds no text, since the file list error already has its own. A missing file "a" keeps the text
// "Expected files are missing: a" in the cause, under this variant.
base::Error file_list(base::Error file_list_error) {
  return base::Error::transparent(std::string(FILE_LIST), std::move(file_list_error));
}
base::Error io(base::Error io_error) { return base::Error::transparent(std::string(IO), std::move(io_error)); }
}  // namespace package_impl_error

namespace installed_package_error {
// Wraps a manifest error under a broader text: a file that can't be opened gives "Could not read
// package manifest", with "Failed to open manifest file" as its cause.
base::Error manifest(base::Error manifest_error) {
  return caused(MANIFEST, "Could not read package manifest", std::move(manifest_error));
}
base::Error package_not_installed() { return plain(PACKAGE_NOT_INSTALLED, "Package is not installed"); }
base::Error file_list(base::Error file_list_error) {
  return base::Error::transparent(std::string(FILE_LIST), std::move(file_list_error));
}
base::Error io(base::Error io_error) { return base::Error::transparent(std::string(IO), std::move(io_error)); }
}  // namespace installed_package_error

namespace manifest_error {
base::Error open_file(base::Error io) { return caused(OPEN_FILE, "Failed to open manifest file", std::move(io)); }
base::Error serialization(base::Error json_error) {
  return caused(SERIALIZATION, "Serialization error during manifest parsing", std::move(json_error));
}
}  // namespace manifest_error

namespace file_list_error {
// Unlike the io functions of the package and installed-package groups, this one adds a text, which
// tells that the failure came while handling a file list.
base::Error io(base::Error io_error) {
  return caused(IO, "I/O error during file list reading/writing", std::move(io_error));
}
base::Error serialization(base::Error csv_error) {
  return caused(SERIALIZATION, "Error during serialization/deserialization of file list", std::move(csv_error));
}
// The paths arrive as one text and are added unchanged, so one error can report several files and
// the caller chooses how they are separated.
base::Error package_files_failed_checksum(std::string_view paths) {
  return plain(PACKAGE_FILES_FAILED_CHECKSUM,
               "Files in package file list failed checksum check: " + std::string(paths));
}
base::Error missing_package_files(std::string_view paths) {
  return plain(MISSING_PACKAGE_FILES, "Expected files are missing: " + std::string(paths));
}
}  // namespace file_list_error

}  // namespace tolvane::package
