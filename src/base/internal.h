#pragma once

#include <string_view>

namespace tolvane::base {

inline constexpr int INTERNAL_ERROR_EXIT_STATUS = 101;

// Ends the run for a violated condition that packaging guarantees, or an
// output stream that cannot be written: the fixed message on standard error,
// status 101. Hooks registered with `on_internal_error` run first.
[[noreturn]] void internal_error(std::string_view message);

// A hook run once before an internal error ends the process (the logging
// guard uses it to flush the log file). Not thread-safe to register: call at
// start-up only.
void on_internal_error(void (*hook)());

}  // namespace tolvane::base
