#pragma once

// Generic JSON values (what `HttpResponse::into_json` gives) handed to the
// typed readers, which decode kept values.

#include <nlohmann/json.hpp>

#include "jsonread/jsonread.h"

namespace tolvane::registry {

jsonread::Content json_to_content(const nlohmann::json& value);

}  // namespace tolvane::registry
