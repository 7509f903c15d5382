#pragma once

// Errors of package-index access. `RegistryError` is the error of the query
// and download operations of a package index; each of its variants has one
// fixed message, and, where a lower error caused it, that error as cause.
// The payload errors (`DownloadError`, `IndexFileError`, the HTTP layer's
// errors, `RegistryConfigFileError`) are `base::Error` values whose variant
// name tells their kind.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::registry {

enum class RegistryErrorKind : std::uint8_t {
  PackageNotFoundInRegistry,
  PackageVersionNotFoundInRegistry,
  PackageChecksumFailure,
  InvalidPackageIndexEntries,
  CouldNotDownloadPackage,
  UpdateRegistry,
  GenericCargoError,
  Io,
  HttpError,
  HttpDownloadError,
  UrlError,
  JsonError,
  RequestError,
  InvalidBaseUrl,
  PackageIndexFile,
  OperationNotSupported,
  UnexpectedError,
};

// "PackageNotFoundInRegistry", ...
std::string_view kind_name(RegistryErrorKind kind);

// The payload of `RegistryErrorKind::RequestError`: a response outside
// 200..299.
struct RequestError {
  std::string uri;           // the full address as sent, its credentials hidden
  std::uint16_t status_code = 0;
  std::string reason;        // standard reason phrase, empty when none
  std::string content;       // the whole body
};

class RegistryError {
 public:
  RegistryErrorKind kind() const { return kind_; }
  // The error as shown: its message and its causes (variant name = kind).
  const base::Error& error() const { return error_; }
  const std::string& message() const { return error_.message(); }
  // The record of a `RequestError`, else nullptr.
  const RequestError* request() const { return request_.get(); }

  // ---- The seventeen variants ----
  static RegistryError package_not_found_in_registry();
  static RegistryError package_version_not_found_in_registry();
  static RegistryError package_checksum_failure(std::string name_and_platform);
  static RegistryError invalid_package_index_entries(base::Error json_error);
  static RegistryError could_not_download_package(base::Error error);
  static RegistryError update_registry(base::Error error);
  static RegistryError generic_cargo_error(base::Error error);
  static RegistryError io(base::Error io_error);
  static RegistryError http_error(base::Error http_client_error);
  static RegistryError http_download_error(base::Error download_error);
  static RegistryError url_error(base::Error reason);
  static RegistryError json_error(base::Error json_error);
  static RegistryError request_error(RequestError record);
  static RegistryError invalid_base_url(std::string url);
  static RegistryError package_index_file(base::Error index_file_error);
  static RegistryError operation_not_supported();
  static RegistryError unexpected_error(std::string text);

 private:
  RegistryError(RegistryErrorKind kind, base::Error error, std::shared_ptr<const RequestError> request = nullptr)
      : kind_(kind), error_(std::move(error)), request_(std::move(request)) {}

  RegistryErrorKind kind_;
  base::Error error_;
  std::shared_ptr<const RequestError> request_;
};

template <typename T>
using RegistryResult = std::expected<T, RegistryError>;

inline std::unexpected<RegistryError> fail(RegistryError error) {
  return std::unexpected<RegistryError>(std::move(error));
}

// "Status code: {status} {reason}", then an empty line and `content`: what
// the messages of unexpected answers say of them. An empty body adds no
// empty line.
std::string status_code_text(std::uint16_t status, std::string_view reason, std::string_view content);

// ---- DownloadError (payload of `HttpDownloadError`) ----
// Variant names: "NotFound", "Http", "Io", "Other".
base::Error download_error_not_found();                        // "Http Status: 404 - Not Found"
base::Error download_error_http(std::uint16_t status, std::string text);  // "HTTP Status: {} - {}"
base::Error download_error_io(std::string context, base::Error io_error);  // "I/O Error: {}", cause: the error
base::Error download_error_other(base::Error inner);           // the inner error, shown unchanged

// ---- RegistryConfigFileError (reading a `config.json` from a folder) ----
// Variant names: "JsonError", "ConfigDoesNotExist", "Io".
base::Error config_file_json_error(base::Error json_error);    // "Failed to parse the config.json file"
base::Error config_file_does_not_exist(std::string path);      // "There is no file at the provided path: {}"
base::Error config_file_io_error(base::Error io_error);        // "Failed to read the config.json file"

}  // namespace tolvane::registry
