#pragma once

// The package module's libraries opened on first use. The package module
// itself holds the commands and the store; what pulls in large libraries
// (the network side with libcurl and TLS, archives with libarchive, digests
// with libcrypto, the keychain with libdbus, YAML) is a library of its own
// beside it, so a command maps only what it uses. All of them use the shared
// C++ runtime: their tables carry plain C++ functions and objects. Each
// area's own header (e.g. archive/part.h) declares its table.

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tolvane::module {

enum class Part : std::uint8_t { Net, Archive, Digest, Keychain, Yaml };
inline constexpr Part ALL_PARTS[] = {Part::Net, Part::Archive, Part::Digest, Part::Keychain, Part::Yaml};

struct PartInfo {
  // In the file name: lib/tolvane/libtolvane-<name>-<build identity>.so.
  const char* name;
  // The exported function returning the part's table.
  const char* entry_symbol;
};

constexpr PartInfo part_info(Part part) {
  switch (part) {
    case Part::Net: return {"net", "tolvane_net_module_api"};
    case Part::Archive: return {"archive", "tolvane_archive_module_api"};
    case Part::Digest: return {"digest", "tolvane_digest_module_api"};
    case Part::Keychain: return {"keychain", "tolvane_keychain_module_api"};
    case Part::Yaml: return {"yaml", "tolvane_yaml_module_api"};
  }
  return {"", ""};
}

// Opens the part's library of this build once per process (a library of
// another build is refused) and returns its table.
base::Result<const void*> module_part(Part part);

// The table of a part as its own type (each area's part.h declares it).
template <typename Table>
base::Result<const Table*> module_part_table(Part part) {
  auto table = module_part(part);
  if (!table) return base::fail(table.error());
  return static_cast<const Table*>(*table);
}

}  // namespace tolvane::module
