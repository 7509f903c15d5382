#include "launcher/search.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/env.h"
#include "base/program_name.h"
#include "base/utf8.h"
#include "home/home.h"

namespace tolvane::launcher {
namespace fs = std::filesystem;
namespace {

bool names_regular_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A name that would make the executable name point elsewhere than a file of
// the searched folder.
bool is_searchable_name(std::string_view command) {
  return command != "." && command != ".." && command.find('/') == std::string_view::npos &&
         command.find('\0') == std::string_view::npos;
}

base::Error not_found(std::string executable) {
  return base::Error::make("SubcommandNotFound", "Subcommand " + executable + " not found", "\"" + executable + "\"");
}

// Calls `visit` with every entry of a PATH value (empty ones too) until it
// returns true; whether one did.
template <typename Visit>
bool for_each_path_entry(std::string_view value, Visit visit) {
  for (;;) {
    const auto colon = value.find(':');
    if (visit(value.substr(0, colon))) return true;
    if (colon == std::string_view::npos) return false;
    value.remove_prefix(colon + 1);
  }
}

// The first `dir/tolvane-<command>` naming a regular file, for the folders
// `for_each_dir` passes to its visitor (which returns true once found). The
// candidates are built as text: every launch searches.
template <typename ForEachDir>
base::Result<fs::path> find_executable(std::string_view command, ForEachDir for_each_dir) {
  std::string executable = subcommand_executable_name(command);
  if (is_searchable_name(command)) {
    std::string candidate;
    const bool found = for_each_dir([&](std::string_view dir) {
      candidate.assign(dir);
      if (!dir.empty() && !dir.ends_with('/')) candidate += '/';
      candidate += executable;
      return names_regular_file(candidate.c_str());
    });
    if (found) return fs::path(std::move(candidate));
  }
  return base::fail(not_found(std::move(executable)));
}

}  // namespace

std::string subcommand_executable_name(std::string_view command) {
  return std::string(base::COMMAND_PREFIX) + std::string(command);
}

std::vector<fs::path> search_dirs_from(const fs::path& bin_dir, const std::optional<std::string>& path_value) {
  std::vector<fs::path> dirs{bin_dir};
  if (path_value) {
    for_each_path_entry(*path_value, [&](std::string_view dir) {
      dirs.emplace_back(std::string(dir));
      return false;
    });
  }
  return dirs;
}

std::vector<fs::path> subcommand_search_dirs() { return search_dirs_from(home::bin_dir(), base::env_raw("PATH")); }

base::Result<fs::path> find_subcommand_executable_in(std::string_view command, const std::vector<fs::path>& dirs) {
  return find_executable(command, [&](const auto& visit) {
    return std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& dir) { return visit(dir.native()); });
  });
}

base::Result<fs::path> find_subcommand_executable(std::string_view command) {
  // The folders of subcommand_search_dirs(), without making a path of each.
  return find_executable(command, [](const auto& visit) {
    if (visit(home::bin_dir().native())) return true;
    const auto path_value = base::env_raw("PATH");
    return path_value && for_each_path_entry(*path_value, visit);
  });
}

std::optional<std::string> subcommand_name_from_path(const fs::path& path) {
  // The final component: a trailing "/" or "." does not hide it, a path that
  // ends in ".." (or is only the root) has none.
  std::string name;
  for (const fs::path& part : path.relative_path()) {
    if (!part.empty() && part != ".") name = part.string();
  }
  if (name.empty() || name == ".." || !base::is_valid_utf8(name)) return std::nullopt;
  // The whole file name must be "tolvane-" and a name without line breaks,
  // as the pattern ^tolvane-(.+)$ would take it.
  const std::string_view prefix = base::COMMAND_PREFIX;
  if (name.size() <= prefix.size() || !name.starts_with(prefix)) return std::nullopt;
  std::string command = name.substr(prefix.size());
  for (std::string_view line_break : {"\n", "\r", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (command.find(line_break) != std::string::npos) return std::nullopt;
  }
  return command;
}

SubcommandsInDir::SubcommandsInDir(fs::path dir) : path_(std::move(dir)) {
  if (auto entries = base::DirEntries::open(path_.empty() ? fs::path(".") : path_)) entries_ = std::move(*entries);
}

std::optional<std::string> SubcommandsInDir::next() {
  if (!entries_) return std::nullopt;
  // An entry that cannot be read ends the listing.
  while (const auto entry = entries_->next()) {
    const fs::path path = path_.empty() ? fs::path(entry->name) : path_ / entry->name;
    // The name is checked before the file: a PATH folder such as /usr/bin
    // holds thousands of files, and only a few are commands.
    auto command = subcommand_name_from_path(path);
    if (command && names_regular_file(path.c_str())) return command;
  }
  entries_.reset();
  return std::nullopt;
}

SubcommandsInDir list_subcommands_in_dir(const fs::path& dir) { return SubcommandsInDir(dir); }

std::optional<std::string> SubcommandExecutables::next_subcommand_executable() {
  for (;;) {
    if (current_) {
      if (auto name = current_->next()) return name;
      current_.reset();
    }
    if (next_dir_ >= dirs_.size()) return std::nullopt;
    current_.emplace(list_subcommands_in_dir(dirs_[next_dir_++]));
  }
}

}  // namespace tolvane::launcher
