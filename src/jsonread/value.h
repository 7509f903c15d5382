#pragma once

// Documents read without a declared record, as generic JSON values.

#include <nlohmann/json.hpp>

#include "jsonread/jsonread.h"

namespace tolvane::jsonread {

// Any value. Objects hold their members in ascending byte order of the
// names; a name given twice keeps its later value. Nesting stops at 128
// levels.
Result<nlohmann::json> read_value(Source& source);

// A kept value as a generic value, with the same rules.
nlohmann::json to_json_value(const Content& content);

}  // namespace tolvane::jsonread
