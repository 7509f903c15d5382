#pragma once

// Fetched packages waiting to be put in place together by one commit
// (package/commit.h): one step makes all their files durable instead of one
// per package.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/descriptor_budget.h"
#include "base/error.h"
#include "package/fetch.h"
#include "package/operation_error.h"
#include "package/store_run.h"

namespace tolvane::package {

// The outcome is that of installing the packages one after another, as
// they were added: when one fails, those before it are installed and those
// after it are not. A caller that installs one package at a time uses a
// batch of one and commits it at once.
class InstallBatch {
 public:
  // A package's failure is reported by `commit` as "{failure_verb}
  // {package name}" over its error ("Failed to upgrade", "Failed to
  // install"). At most `max_packages` (at least one) wait at once: a
  // commit holds a descriptor per package, its folder's lock, so their
  // number is bounded by the descriptors the process may open
  // (base/descriptor_budget.h).
  // The packages are installed in the command's run `run`.
  InstallBatch(StoreRun& run, std::string failure_verb,
               std::size_t max_packages = base::run_descriptor_shares().folder_locks)
      : run_(run), failure_verb_(std::move(failure_verb)), max_packages_(std::max<std::size_t>(max_packages, 1)) {}

  void add(FetchedPackage fetched);
  // Whether the waiting packages must be installed before the package of
  // that name is looked at: a decision about a package that waits here
  // needs it in place; the unpacked files waiting in the home's `tmp` are
  // bounded (about `MAX_WAITING_BYTES`), so a long list of large packages
  // does not need their whole size twice on disk; and so is their number
  // (`max_packages`).
  bool must_commit_before(std::string_view package_name) const;
  static constexpr std::uintmax_t MAX_WAITING_BYTES = 256ULL << 20;

  // Installs the packages added since the last commit; the first failure
  // under its message.
  base::Status commit();
  // The same, the failure as the operation's own "Package" error, for a
  // caller that words it itself.
  OperationStatus install();

 private:
  struct Failure {
    std::string package_name;
    base::Error error;
  };
  std::expected<void, Failure> install_waiting();

  StoreRun& run_;
  std::string failure_verb_;
  std::size_t max_packages_;
  std::vector<FetchedPackage> packages_;
  std::uintmax_t waiting_bytes_ = 0;
};

}  // namespace tolvane::package
