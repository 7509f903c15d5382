/*
 * Wraps a failure together with the stage it came from, and turns that stage into the name of a
 * transparent wrapper when a plain error is needed. Only registry errors carry a second, finer
 * kind.
 */
#include "package/operation_error.h"

namespace tolvane::package {

PackageOperationError PackageOperationError::registry(const registry::RegistryError& error) {
  return PackageOperationError(Kind::Registry, error.error(), error.kind());
}
PackageOperationError PackageOperationError::package(base::Error error) {
  return PackageOperationError(Kind::Package, std::move(error), std::nullopt);
}
PackageOperationError PackageOperationError::installed_package(base::Error error) {
  return PackageOperationError(Kind::InstalledPackage, std::move(error), std::nullopt);
}
PackageOperationError PackageOperationError::io_error(base::Error error) {
  return PackageOperationError(Kind::IoError, std::move(error), std::nullopt);
}

base::Error PackageOperationError::to_error() const {
  switch (kind_) {
    case Kind::Registry:
      return base::Error::transparent("Registry", error_);
    case Kind::Package:
      return base::Error::transparent("Package", error_);
    case Kind::InstalledPackage:
      return base::Error::transparent("InstalledPackage", error_);
    // Leaves for the return below the switch, so that every path returns a value; without a
    // default, the compiler can still warn about an unhandled kind.
    case Kind::IoError:
      break;
  }
  return base::Error::transparent("IoError", error_);
}

}  // namespace tolvane::package
