#pragma once

#include <initializer_list>
#include <optional>
#include <string>

namespace tolvane::base {

// The raw bytes of an environment variable, or nothing when unset.
std::optional<std::string> env_raw(const char* name);

// The value when set and valid UTF-8; nothing when unset or not UTF-8.
std::optional<std::string> env_utf8(const char* name);

// The raw value of the first of `names` that is set and not empty; nothing
// when none is. For settings spelled several ways (`HTTPS_PROXY`,
// `https_proxy`) where an empty one counts as unset.
std::optional<std::string> env_first_nonempty(std::initializer_list<const char*> names);

}  // namespace tolvane::base
