// An install-set file in Json.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/install_set.h"

// Hands the raw bytes to the install-set parser and discards the result, so an input it rejects is
// no failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tolvane::commands::parse_install_set({reinterpret_cast<const char*>(data), size},
                                             tolvane::commands::InstallSetFormat::Json);
  return 0;
}
