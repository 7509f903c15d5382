// A package's manifest.json.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "package/manifest.h"
#include "package/tarball.h"

// A manifest that parses also has its root folder name derived; neither result is checked, so a
// rejected input passes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = tolvane::package::parse_manifest({reinterpret_cast<const char*>(data), size});
  if (manifest) (void)tolvane::package::package_root_folder_name(*manifest);
  return 0;
}
