// A package's version file in an index: one JSON object per version.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "registry/index_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto any = tolvane::semver::VersionReq::parse("*");
  auto entries = tolvane::registry::parse_index_entries({reinterpret_cast<const char*>(data), size});
  if (entries && any) {
    for (const auto& entry : *entries) (void)tolvane::registry::check_index_name(entry.name_and_platform);
    (void)tolvane::registry::select_matching_version(*entries, *any);
  }
  return 0;
}
