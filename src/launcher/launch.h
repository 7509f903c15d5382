#pragma once

// Running an installed command as a child of the core: the global options
// re-emitted in front of its arguments, its library folder in front of
// LD_LIBRARY_PATH, TOLVANE_EXEC_PATH, SIGTERM forwarded, and its exit status
// passed back as the core's own.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/opt.h"

namespace tolvane::launcher {

inline constexpr int SIGTERM_EXIT_STATUS = 143;
// The pause between two polls where the kernel offers no pidfd.
inline constexpr std::chrono::milliseconds CHILD_POLL_INTERVAL{100};

// Runs the installed command `args[0]` with `args[1..]`. Returns success
// without running anything when the command is missing and `ignore_missing`
// is set. When the child exits with 0, 1 or 2, or after SIGTERM was forwarded
// (143), it finishes the run's logging and ends the process with that status
// instead of returning. Errors: no command name; command not found (with the
// search error as cause); home directory; `FailedToSpawn`; `FailedToWait`;
// "Subprocess <path> failed with unexpected exit code Some(<n>)" or "None"
// for a signal.
base::Status launch_subcommand(const std::vector<std::string>& args, const cli::CommonArguments& common,
                               bool ignore_missing);

// Whether TOLVANE_IGNORE_MISSING_SUBCOMMAND is set to valid UTF-8 (any value).
bool ignore_missing_from_env();

// The global options passed in front of the command's own arguments:
// --json, --json-pretty, --skip-overhead, --log-level <level>, and
// --log-output <output> per given output.
std::vector<std::string> reemitted_global_options(const cli::CommonArguments& common);

// home/lib/tolvane for `core`, home/lib/tolvane-<command> otherwise.
std::filesystem::path library_folder(const std::filesystem::path& home, std::string_view command);

// The child's LD_LIBRARY_PATH: the library folder in front of the core's
// value. An unset or empty value gives the folder alone (a trailing ":"
// would add the current directory to the search). A folder containing ":"
// cannot be put in the list.
base::Result<std::string> child_library_path(const std::filesystem::path& folder,
                                             const std::optional<std::string>& current);

}  // namespace tolvane::launcher
