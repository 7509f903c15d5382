#include "package/sweep.h"

#include "base/tempdir.h"
#include "home/home.h"

namespace tolvane::package {

void sweep_abandoned_once(const std::filesystem::path& home, const OwnershipIndex& index) {
  static bool swept = false;
  if (swept) return;
  swept = true;
  base::remove_abandoned_entries(home::Layout(home).tmp());
  for (const auto& folder : index.folders()) base::remove_abandoned_staged_files(folder);
}

}  // namespace tolvane::package
