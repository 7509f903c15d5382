#pragma once

// The error of the package operations (package/operations.h).

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "base/error.h"
#include "registry/error.h"

namespace tolvane::package {

// Every kind is transparent: it shows the wrapped error's message and
// causes.
class PackageOperationError {
 public:
  enum class Kind : std::uint8_t {
    Registry,          // a package index query or download failed
    Package,           // unpacking, verifying or installing failed
    InstalledPackage,  // opening, reading or removing the installed package failed
    IoError,           // <home>/tmp or the unpack folder could not be created
  };

  static PackageOperationError registry(const registry::RegistryError& error);
  static PackageOperationError package(base::Error error);
  static PackageOperationError installed_package(base::Error error);
  static PackageOperationError io_error(base::Error error);

  Kind kind() const { return kind_; }
  // The kind of the index's error for `Kind::Registry`, else none.
  std::optional<registry::RegistryErrorKind> registry_kind() const { return registry_kind_; }
  // The wrapped error behind a transparent wrapper named after the kind
  // ("Registry", "Package", "InstalledPackage", "IoError").
  base::Error to_error() const;

 private:
  PackageOperationError(Kind kind, base::Error error, std::optional<registry::RegistryErrorKind> registry_kind)
      : kind_(kind), error_(std::move(error)), registry_kind_(registry_kind) {}

  Kind kind_;
  base::Error error_;
  std::optional<registry::RegistryErrorKind> registry_kind_;
};

template <typename T>
using OperationResult = std::expected<T, PackageOperationError>;
using OperationStatus = std::expected<void, PackageOperationError>;

}  // namespace tolvane::package
