/*
 * Builds the error values of package-index access. Each `RegistryError` factory pairs a kind with
 * a `base::Error` whose variant string is the same name, so a kind and its error agree only as
 * long as both are changed together. Failures that start here go through `Error::make`, with a
 * payload text as third argument where there is a payload; failures caused by a lower error go
 * through `Error::context`, which takes that error as cause. The free functions at the end do the
 * same for download and `config.json` errors, but return a bare `base::Error` without a kind.
 */
#include "registry/error.h"

#include <array>

#include <fmt/format.h>

namespace tolvane::registry {
namespace {

// Indexed by the enumerator's value, so the order must be that of `RegistryErrorKind`: `Io` has
// the value 7 and finds its name at index 7. A kind inserted in the middle of the enum needs its
// name at the same place here. The array size has to grow too: with a name too few, the last
// element would be an empty view and still compile.
constexpr std::array<std::string_view, 17> KIND_NAMES = {
    "PackageNotFoundInRegistry", "PackageVersionNotFoundInRegistry", "PackageChecksumFailure",
    "InvalidPackageIndexEntries", "CouldNotDownloadPackage", "UpdateRegistry", "GenericCargoError", "Io",
    "HttpError", "HttpDownloadError", "UrlError", "JsonError", "RequestError", "InvalidBaseUrl", "PackageIndexFile",
    "OperationNotSupported", "UnexpectedError",
};

// The `?` format adds the quotes and escapes what is inside them, so a"b becomes "a\"b".
std::string quoted(std::string_view text) { return fmt::format("{:?}", text); }

}  // namespace

// The index is not checked, so `kind` must be one of the declared enumerators.
std::string_view kind_name(RegistryErrorKind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)]; }

RegistryError RegistryError::package_not_found_in_registry() {
  return {RegistryErrorKind::PackageNotFoundInRegistry,
          base::Error::make("PackageNotFoundInRegistry", "Package not found in registry")};
}

RegistryError RegistryError::package_version_not_found_in_registry() {
  return {RegistryErrorKind::PackageVersionNotFoundInRegistry,
          base::Error::make("PackageVersionNotFoundInRegistry", "Version for package was not found")};
}

// The name is needed twice, plain in the message and quoted as payload, so it is not moved into
// either.
RegistryError RegistryError::package_checksum_failure(std::string name_and_platform) {
  auto message = fmt::format("Checksum of downloaded package '{}' does not match index checksum", name_and_platform);
  return {RegistryErrorKind::PackageChecksumFailure,
          base::Error::make("PackageChecksumFailure", std::move(message), quoted(name_and_platform))};
}

// The message is fixed, and the JSON reader's reason is found only in the cause. `json_error`
// differs in that it also copies the reason into its own message.
RegistryError RegistryError::invalid_package_index_entries(base::Error json_error) {
  return {RegistryErrorKind::InvalidPackageIndexEntries,
          base::Error::context("InvalidPackageIndexEntries", "Unable to parse package index entries",
                               std::move(json_error))};
}

RegistryError RegistryError::could_not_download_package(base::Error error) {
  return {RegistryErrorKind::CouldNotDownloadPackage,
          base::Error::context("CouldNotDownloadPackage", "Could not download package", std::move(error))};
}

RegistryError RegistryError::update_registry(base::Error error) {
  return {RegistryErrorKind::UpdateRegistry,
          base::Error::context("UpdateRegistry", "Could not update package registry", std::move(error))};
}

RegistryError RegistryError::generic_cargo_error(base::Error error) {
  return {RegistryErrorKind::GenericCargoError,
          base::Error::context("GenericCargoError", "Generic error from underlying registry backend", std::move(error))};
}

RegistryError RegistryError::io(base::Error io_error) {
  return {RegistryErrorKind::Io, base::Error::context("Io", "Generic I/O error", std::move(io_error))};
}

RegistryError RegistryError::http_error(base::Error http_client_error) {
  // Built in a statement of its own, before the error is moved into the cause. The evaluation
  // order of arguments within one call is unspecified, so joining the two could read the message
  // of an error already moved from. The download, URL and JSON variants below keep the same order.
  auto message = "HTTP Error " + http_client_error.message();
  return {RegistryErrorKind::HttpError, base::Error::context("HttpError", std::move(message), std::move(http_client_error))};
}

RegistryError RegistryError::http_download_error(base::Error download_error) {
  auto message = "HTTP Download Error " + download_error.message();
  return {RegistryErrorKind::HttpDownloadError,
          base::Error::context("HttpDownloadError", std::move(message), std::move(download_error))};
}

RegistryError RegistryError::url_error(base::Error reason) {
  auto message = "Invalid Url " + reason.message();
  return {RegistryErrorKind::UrlError, base::Error::context("UrlError", std::move(message), std::move(reason))};
}

RegistryError RegistryError::json_error(base::Error json_error) {
  auto message = "JSON Error " + json_error.message();
  return {RegistryErrorKind::JsonError, base::Error::context("JsonError", std::move(message), std::move(json_error))};
}

// For 404, "Not Found" and the content "gone" the result is "Status code: 404 Not Found", an empty
// line, then "gone". The content is appended as it is, without shortening or escaping, so a caller
// must remove secrets from it first.
std::string status_code_text(std::uint16_t status, std::string_view reason, std::string_view content) {
  std::string text = fmt::format("Status code: {} {}", status, reason);
  if (!content.empty()) fmt::format_to(std::back_inserter(text), "\n\n{}", content);
  return text;
}

// The only variant that also keeps its structured record, which callers get back through
// `request()`. The status and body therefore need not be parsed out of the message.
RegistryError RegistryError::request_error(RequestError record) {
  auto message = fmt::format("HTTP request to '{}' was unsuccessful. {}", record.uri,
                             status_code_text(record.status_code, record.reason, record.content));
  // Doubled braces print as single ones, giving RequestError { uri: "...", status_code: 500, ... }
  // with the three texts escaped.
  auto debug = fmt::format("RequestError {{ uri: {}, status_code: {}, reason: {}, content: {} }}", quoted(record.uri),
                           record.status_code, quoted(record.reason), quoted(record.content));
  // The record is moved last, after both texts have been made from it. It is held as a shared
  // pointer to const, so copies of the error share one body instead of duplicating it.
  return {RegistryErrorKind::RequestError, base::Error::make("RequestError", std::move(message), std::move(debug)),
          std::make_shared<const RequestError>(std::move(record))};
}

RegistryError RegistryError::invalid_base_url(std::string url) {
  auto message = "Invalid base url: " + url;
  return {RegistryErrorKind::InvalidBaseUrl, base::Error::make("InvalidBaseUrl", std::move(message), quoted(url))};
}

RegistryError RegistryError::package_index_file(base::Error index_file_error) {
  return {RegistryErrorKind::PackageIndexFile,
          base::Error::context("PackageIndexFile", "Package index file error", std::move(index_file_error))};
}

RegistryError RegistryError::operation_not_supported() {
  return {RegistryErrorKind::OperationNotSupported,
          base::Error::make("OperationNotSupported", "Operation not supported for this type of package index")};
}

RegistryError RegistryError::unexpected_error(std::string text) {
  auto message = "Unexpected error: " + text;
  return {RegistryErrorKind::UnexpectedError, base::Error::make("UnexpectedError", std::move(message), quoted(text))};
}

base::Error download_error_not_found() { return base::Error::make("NotFound", "Http Status: 404 - Not Found"); }

// Status 503 with the text "busy" gives the message "HTTP Status: 503 - busy" and the payload 503,
// "busy".
base::Error download_error_http(std::uint16_t status, std::string text) {
  auto message = fmt::format("HTTP Status: {} - {}", status, text);
  return base::Error::make("Http", std::move(message), fmt::format("{}, {}", status, quoted(text)));
}

// Only `context` goes into the message; what the system reported is left to the cause.
base::Error download_error_io(std::string context, base::Error io_error) {
  return base::Error::context("Io", "I/O Error: " + context, std::move(io_error));
}

base::Error download_error_other(base::Error inner) { return base::Error::transparent("Other", std::move(inner)); }

base::Error config_file_json_error(base::Error json_error) {
  return base::Error::context("JsonError", "Failed to parse the config.json file", std::move(json_error));
}

base::Error config_file_does_not_exist(std::string path) {
  auto message = "There is no file at the provided path: " + path;
  return base::Error::make("ConfigDoesNotExist", std::move(message), quoted(path));
}

base::Error config_file_io_error(base::Error io_error) {
  return base::Error::context("Io", "Failed to read the config.json file", std::move(io_error));
}

}  // namespace tolvane::registry
