#pragma once

// Proxy detection through a helper program named `proxy`, found along PATH,
// else in the home's `proxy_utils` folder. The helper is asked about one
// fixed address and answers with one line: "direct://..." for no proxy, or
// the proxy's address.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::proxy {

inline constexpr std::string_view LOG_TARGET = "tolvane_proxy";

// The address passed to the helper (a build-time setting).
std::string_view check_url();

// The helper is someone else's program: its answer is read with a bound on
// its size, and it gets a time limit after which it is killed.
struct HelperLimits {
  std::size_t max_answer_bytes = 64 * 1024;
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
};

// The executable regular file named `name` in `dir`, if there is one. A
// relative folder (an empty one is the current folder) is taken relative to
// `cwd`, and never searched when that is unknown.
std::optional<std::filesystem::path> find_in_dir(std::string_view name, const std::filesystem::path& dir,
                                                 const std::optional<std::filesystem::path>& cwd);

// The first such file in the folders of a PATH-style list, in order.
std::optional<std::filesystem::path> find_in_search_path(std::string_view name, std::string_view search_path,
                                                         const std::optional<std::filesystem::path>& cwd);

// What the helper's standard output means: nothing for "direct://", else
// the first line (without its line feed and one carriage return before it).
// Fails with "Cannot decode proxy info" (not UTF-8) and "Proxy info was
// empty".
base::Result<std::optional<std::string>> interpret_answer(std::string_view output);

// Finds and runs the helper. Nothing for no proxy, else the proxy address.
// Errors: the home directory's own; "The 'proxy' helper program was not
// found in the system PATH nor $HOME/.tolvane/proxy_utils/"; "Failed to
// retrieve proxy info" over the start, wait, time-limit or size error;
// those of `interpret_answer`.
base::Result<std::optional<std::string>> detect_proxy(const HelperLimits& limits = {});

// Puts the address into the process's environment as http_proxy,
// HTTP_PROXY, https_proxy and HTTPS_PROXY, in this order.
base::Status set_proxy_environment(const std::string& address);

}  // namespace tolvane::proxy
