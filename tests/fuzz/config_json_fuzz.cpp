// The two files named config.json: a package index's (what kind of index,
// where its tarballs are) and the core's own configuration.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "registry/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index_config = tolvane::registry::parse_registry_config_file(text);
  if (index_config) (void)tolvane::registry::download_settings(*index_config);
  auto core_config = tolvane::config::parse_core_config(text);
  if (core_config && *core_config) (void)tolvane::config::core_config_json(**core_config);
  return 0;
}
