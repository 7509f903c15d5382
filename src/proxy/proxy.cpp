/*
 * Detects the system's proxy by running a helper program and reading the first line it prints.
 * detect_proxy looks for the helper along PATH and then in the proxy utilities folder, runs it
 * within a size and a time limit, and hands the output to interpret_answer, which returns an
 * address, nothing for a direct connection, or an error. Detection leaves the environment alone;
 * set_proxy_environment is a separate step for the caller.
 */
#include "proxy/proxy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "home/home.h"
#include "logging/event.h"
#include "process/process.h"

namespace tolvane::proxy {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view HELPER_NAME = "proxy";

// stat follows symbolic links, so a link to a program counts. The regular file check is needed
// because directories usually pass the X_OK test too.
bool is_executable_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Empty when the directory cannot be determined, for example after it was removed; relative
// folders are then passed over.
std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

// 2000 ms reads "2 seconds", while 1500 ms stays "1500 ms" so that nothing is rounded away.
std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} seconds", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

base::Error retrieve_failed(base::Error cause) {
  return base::Error::context("Failed to retrieve proxy info", std::move(cause));
}

}  // namespace

std::string_view check_url() { return TOLVANE_PROXY_CHECK_URL; }

// An empty `dir` means the current directory, as an empty PATH entry does. A relative one is
// joined to `cwd`: "bin" under "/work" gives "/work/bin" plus the name. Without a `cwd` it counts
// as not found.
std::optional<fs::path> find_in_dir(std::string_view name, const fs::path& dir, const std::optional<fs::path>& cwd) {
  fs::path folder = dir.empty() ? fs::path(".") : dir;
  if (folder.is_relative()) {
    if (!cwd) return std::nullopt;
    folder = *cwd / folder;
  }
  fs::path candidate = folder / name;
  if (is_executable_file(candidate)) return candidate;
  return std::nullopt;
}

// Tries the entries from left to right and returns the first hit. "/a::/b" is read as "/a", the
// current directory and "/b"; an empty search path is one empty entry.
std::optional<fs::path> find_in_search_path(std::string_view name, std::string_view search_path,
                                            const std::optional<fs::path>& cwd) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = search_path.find(':', start);
    const std::string_view entry =
        search_path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (auto found = find_in_dir(name, fs::path(entry), cwd)) return found;
    // Tested after the lookup, so the last entry, which no colon follows, is tried as well.
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

// A success without a value means a direct connection. The whole output must be valid UTF-8,
// although only its first line is used.
base::Result<std::optional<std::string>> interpret_answer(std::string_view output) {
  if (auto bad = base::utf8_error(output)) {
    return base::fail(base::Error::context("Cannot decode proxy info", base::Error(std::move(*bad))));
  }
  if (output.empty()) return base::fail("Proxy info was empty");
  std::string_view line = output.substr(0, output.find('\n'));
  // The sizes differ only if a newline was found, so "abc\r\n" becomes "abc", while a '\r' at the
  // end of output without a newline is kept.
  if (line.size() < output.size() && line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with("direct://")) {
    TV_LOG_INFO(LOG_TARGET, "No proxy configuration detected on the system");
    return std::optional<std::string>();
  }
  // An environment value ends at its first NUL: such an answer would be cut
  // silently into another address.
  if (line.find('\0') != std::string_view::npos) {
    return base::fail("The proxy address given by the 'proxy' helper program holds a NUL character");
  }
  TV_LOG_INFO(LOG_TARGET, "Proxy configuration detected");
  return std::optional<std::string>(line);
}

base::Result<std::optional<std::string>> detect_proxy(const HelperLimits& limits) {
  TV_LOG_INFO(LOG_TARGET, "Trying to detect proxy configuration automatically...");
  const std::optional<fs::path> cwd = current_dir();

  std::optional<fs::path> helper;
  // With PATH unset the search is skipped and only the utilities folder is tried.
  if (const auto path = base::env_raw("PATH")) helper = find_in_search_path(HELPER_NAME, *path, cwd);
  if (!helper) {
    auto utils = home::proxy_utils_dir();
    if (!utils) return base::fail(utils.error());
    // One folder, whatever characters its path holds.
    helper = find_in_dir(HELPER_NAME, *utils, cwd);
  }
  if (!helper) {
    return base::fail("The 'proxy' helper program was not found in the system PATH nor $HOME/.tolvane/proxy_utils/");
  }

  const std::string shown = base::display_path(*helper);
  TV_LOG_INFO(LOG_TARGET, "Using proxy helper program from '{}'", shown);
  TV_LOG_INFO(LOG_TARGET, "Running '{} {}' to detect proxy configuration", shown, check_url());

  // search_path stays off, so exactly the file found above is run.
  process::Command command(helper->native());
  command.arg(std::string(check_url()));
  // The helper cannot wait for input, and its messages do not reach our stderr.
  command.stdin_mode = process::Stdio::Null;
  command.stderr_mode = process::Stdio::Null;
  auto ran = process::run_capture_bounded(std::move(command), {limits.max_answer_bytes, limits.time_limit});
  if (!ran) return base::fail(retrieve_failed(ran.error()));
  // In both limit cases the helper has already been killed and reaped.
  switch (ran->end) {
    case process::BoundedOutput::End::TimedOut:
      return base::fail(retrieve_failed(base::Error::io(
          ETIMEDOUT, fmt::format("the helper program '{}' did not finish within {} and was stopped", shown,
                                 duration_text(limits.time_limit)))));
    case process::BoundedOutput::End::TooLarge:
      return base::fail(retrieve_failed(base::Error::io(
          EFBIG, fmt::format("the helper program '{}' wrote more than {} bytes and was stopped", shown,
                             limits.max_answer_bytes))));
    case process::BoundedOutput::End::Exited:
      break;
  }
  // The exit status is not looked at: an answer is taken at its word.
  return interpret_answer(ran->stdout_bytes);
}

// Sets both spellings, as programs differ in which one they read, and replaces existing values. It
// stops at the first failure and leaves the names before it set. Children started later with an
// inherited environment see the values.
base::Status set_proxy_environment(const std::string& address) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
    if (::setenv(name, address.c_str(), 1) != 0) return base::fail(base::Error::io(errno));
  }
  return {};
}

}  // namespace tolvane::proxy
