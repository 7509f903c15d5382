/*
 * Pins the texts and structure of the registry's errors, which callers see as a kind, a message
 * and a list of causes. One table builds an error through each factory listed and compares all of
 * these. The remaining tests cover the stored record of a failed request and the separate download
 * and config file errors. Changing a wording, or moving text between message and causes, has to be
 * matched here.
 */
#include <gtest/gtest.h>

#include "registry/error.h"

namespace tolvane::registry {
namespace {

// One row of the table: the error as built and what it must report. The causes are listed from the
// outermost inward and leave out the message itself.
struct Case {
  RegistryError error;
  RegistryErrorKind kind;
  std::string message;
  std::vector<std::string> causes;
};

TEST(RegistryError, EveryVariantHasItsFixedMessageAndCause) {
  // Has no cause of its own, so a variant that wraps it lists exactly one cause, and a variant
  // that embeds its text lists none.
  const base::Error lower("lower text");
  const std::vector<Case> cases = {
      {RegistryError::package_not_found_in_registry(), RegistryErrorKind::PackageNotFoundInRegistry,
       "Package not found in registry", {}},
      {RegistryError::package_version_not_found_in_registry(), RegistryErrorKind::PackageVersionNotFoundInRegistry,
       "Version for package was not found", {}},
      {RegistryError::package_checksum_failure("n-p"), RegistryErrorKind::PackageChecksumFailure,
       "Checksum of downloaded package 'n-p' does not match index checksum", {}},
      {RegistryError::invalid_package_index_entries(lower), RegistryErrorKind::InvalidPackageIndexEntries,
       "Unable to parse package index entries", {"lower text"}},
      {RegistryError::could_not_download_package(lower), RegistryErrorKind::CouldNotDownloadPackage,
       "Could not download package", {"lower text"}},
      {RegistryError::update_registry(lower), RegistryErrorKind::UpdateRegistry, "Could not update package registry",
       {"lower text"}},
      {RegistryError::generic_cargo_error(lower), RegistryErrorKind::GenericCargoError,
       "Generic error from underlying registry backend", {"lower text"}},
      {RegistryError::io(base::Error::io(2)), RegistryErrorKind::Io, "Generic I/O error",
       {"No such file or directory (os error 2)"}},
      // Messages that embed the lower error's text show it once: its own
      // causes follow.
      {RegistryError::http_error(lower), RegistryErrorKind::HttpError, "HTTP Error lower text", {}},
      {RegistryError::http_error(base::Error::context("lower text", base::Error::io(111))),
       RegistryErrorKind::HttpError, "HTTP Error lower text", {"Connection refused (os error 111)"}},
      {RegistryError::http_download_error(download_error_io("ctx", base::Error::io(28))),
       RegistryErrorKind::HttpDownloadError, "HTTP Download Error I/O Error: ctx",
       {"No space left on device (os error 28)"}},
      {RegistryError::http_download_error(download_error_io("", base::Error::io(28))),
       RegistryErrorKind::HttpDownloadError, "HTTP Download Error I/O Error: ",
       {"No space left on device (os error 28)"}},
      {RegistryError::url_error(lower), RegistryErrorKind::UrlError, "Invalid Url lower text", {}},
      {RegistryError::json_error(lower), RegistryErrorKind::JsonError, "JSON Error lower text", {}},
      {RegistryError::request_error({"https://h/x", 503, "Service Unavailable", "down\n"}),
       RegistryErrorKind::RequestError,
       "HTTP request to 'https://h/x' was unsuccessful. Status code: 503 Service Unavailable\n\ndown\n", {}},
      {RegistryError::invalid_base_url("mailto:a@b"), RegistryErrorKind::InvalidBaseUrl,
       "Invalid base url: mailto:a@b", {}},
      {RegistryError::package_index_file(lower), RegistryErrorKind::PackageIndexFile, "Package index file error",
       {"lower text"}},
      {RegistryError::operation_not_supported(), RegistryErrorKind::OperationNotSupported,
       "Operation not supported for this type of package index", {}},
      {RegistryError::unexpected_error("why"), RegistryErrorKind::UnexpectedError, "Unexpected error: why", {}},
  };
  // The same loop checks both views of an error: the typed kind, and the generic error underneath
  // with its causes and variant name.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    // Guards against showing a text twice. For an HTTP error around "lower text" caused by os
    // error 111, the message ends in "lower text" and the causes start at "Connection refused".
    EXPECT_EQ(c.error.error().cause_messages(), c.causes) << c.message;
    // The generic error's variant is a string and must stay equal to the name of the kind, so a
    // renamed kind has to change in both places.
    EXPECT_EQ(c.error.error().variant(), kind_name(c.kind));
  }
}

TEST(RegistryError, RequestErrorKeepsItsRecord) {
  // The fields are address, status, reason and body, in that order.
  auto e = RegistryError::request_error({"https://h/x", 404, "Not Found", "body"});
  // The record is reached through a pointer, which is null for an error that is not a failed
  // request; the check must be fatal because the next line dereferences it.
  ASSERT_NE(e.request(), nullptr);
  EXPECT_EQ(e.request()->status_code, 404);
  EXPECT_EQ(RegistryError::package_not_found_in_registry().request(), nullptr);
}

TEST(DownloadError, MessagesOfItsVariants) {
  // The not-found text is written "Http" and the general one "HTTP"; both spellings are pinned, so
  // the two cannot share one format string.
  EXPECT_EQ(download_error_not_found().message(), "Http Status: 404 - Not Found");
  EXPECT_EQ(download_error_http(500, "boom").message(), "HTTP Status: 500 - boom");
  // This variant adds no text of its own: the outer message passes through unchanged and the inner
  // one stays a cause.
  auto other = download_error_other(base::Error::context("outer", base::Error("inner")));
  EXPECT_EQ(other.message(), "outer");
  EXPECT_EQ(other.cause_messages(), std::vector<std::string>{"inner"});
}

TEST(RegistryConfigFileError, Messages) {
  // The lower text "x" does not appear in the message, unlike in the JSON variant of the registry
  // error, which embeds it.
  EXPECT_EQ(config_file_json_error(base::Error("x")).message(), "Failed to parse the config.json file");
  EXPECT_EQ(config_file_does_not_exist("/p/config.json").message(),
            "There is no file at the provided path: /p/config.json");
  EXPECT_EQ(config_file_io_error(base::Error::io(13)).message(), "Failed to read the config.json file");
}

}  // namespace
}  // namespace tolvane::registry
