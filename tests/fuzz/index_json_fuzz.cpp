// A platform folder's index.json, read as a server's answer is: a generic
// JSON value first, then the record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jsonread/jsonread.h"
#include "jsonread/value.h"
#include "registry/index_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvane::jsonread::Reader reader({reinterpret_cast<const char*>(data), size});
  auto value = tolvane::jsonread::read_value(reader);
  if (!value || !reader.end()) return 0;
  (void)tolvane::registry::platform_index_from_json(*value);
  return 0;
}
