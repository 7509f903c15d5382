#pragma once

#include <optional>
#include <string>

namespace tolvane::base {

// The raw bytes of an environment variable, or nothing when unset.
std::optional<std::string> env_raw(const char* name);

// The value when set and valid UTF-8; nothing when unset or not UTF-8.
std::optional<std::string> env_utf8(const char* name);

}  // namespace tolvane::base
