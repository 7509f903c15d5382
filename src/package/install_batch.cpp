/*
 * Gathers fetched packages and installs those waiting in one call. `add` checks no limits;
 * must_commit_before tells when the waiting ones have to go in first, be it for size, count or a
 * repeated name. `commit` and `install` share install_waiting and differ in the form of the error.
 */
#include "package/install_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "package/commit.h"

namespace tolvane::package {

namespace fs = std::filesystem;

void InstallBatch::add(FetchedPackage fetched) {
  waiting_bytes_ += fetched.unpacked.file_bytes();
  packages_.push_back(std::move(fetched));
}

bool InstallBatch::must_commit_before(std::string_view package_name) const {
  // The total leaves out the package to come, so a batch can pass the byte limit by its last
  // package.
  if (waiting_bytes_ >= MAX_WAITING_BYTES || packages_.size() >= max_packages_) return true;
  return std::any_of(packages_.begin(), packages_.end(),
                     [&](const FetchedPackage& p) { return p.resolved.name == package_name; });
}

std::expected<void, InstallBatch::Failure> InstallBatch::install_waiting() {
  // Emptied before the install, so a failure leaves nothing waiting; the local vector keeps the
  // packages alive for the pointers taken below.
  std::vector<FetchedPackage> packages = std::exchange(packages_, {});
  waiting_bytes_ = 0;
  if (packages.empty()) return {};
  std::vector<UnpackedPackage*> unpacked;
  unpacked.reserve(packages.size());
  for (auto& p : packages) unpacked.push_back(&p.unpacked);
  auto installed = install_unpacked_packages(run_, unpacked);
  if (installed) return {};
  BatchInstallFailure& failure = installed.error();
  // `unpacked` was filled in the order of `packages`, so the index fits both.
  return std::unexpected(Failure{packages[failure.index].resolved.name, std::move(failure.error)});
}

base::Status InstallBatch::commit() {
  auto installed = install_waiting();
  if (installed) return {};
  return base::fail(base::Error::context(fmt::format("{} {}", failure_verb_, installed.error().package_name),
                                         PackageOperationError::package(installed.error().error).to_error()));
}

OperationStatus InstallBatch::install() {
  auto installed = install_waiting();
  if (installed) return {};
  return std::unexpected(PackageOperationError::package(std::move(installed.error().error)));
}

}  // namespace tolvane::package
