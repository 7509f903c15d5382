#pragma once

// What runs that were killed outright left in the home directory.

#include <filesystem>

#include "package/ownership.h"

namespace tolvane::package {

// Removes temporary folders in <home>/tmp and staged files in the folders
// of `index` whose process named in them no longer runs. Done once per
// process, under the store's lock (package/store_transaction.h); later
// calls return at once.
void sweep_abandoned_once(const std::filesystem::path& home, const OwnershipIndex& index);

}  // namespace tolvane::package
