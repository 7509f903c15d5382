#pragma once

// Names that carry the process that made them: "<prefix><pid>-<six random
// characters>". Temporary folders, staged files and run locks are named so,
// which lets a later run tell what a killed run left behind: whether that
// run ended, only its lock can tell (base/run_lock.h).

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::base {

// How many names are drawn before a creation gives up with "too many
// temporary files exist".
inline constexpr int NAME_ATTEMPTS = 1 << 16;

// `length` characters drawn at random from A-Z, a-z and 0-9.
std::string random_name_chars(std::size_t length);

// Whether `text` is made only of characters that `random_name_chars` draws.
bool drawn_name_chars(std::string_view text);

// `prefix`, this process's id, a hyphen and six random characters.
std::string name_by_this_process(std::string_view prefix);

// The process id in a name made by `name_by_this_process`: a name that ends
// in "-<pid>-" and six letters or digits; none for any other name.
std::optional<pid_t> maker_of_name(std::string_view name);

}  // namespace tolvane::base
