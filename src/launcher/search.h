#pragma once

// Finding installed commands: executables named "tolvane-<command>" in the
// home `bin` folder and then along PATH.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace tolvane::launcher {

// "tolvane-<command>".
std::string subcommand_executable_name(std::string_view command);

// The home `bin` folder, then every piece of PATH (split at ":", empty pieces
// kept as the empty path, which stands for the current directory). A home
// that cannot be found ends the run as an internal error.
std::vector<std::filesystem::path> subcommand_search_dirs();
// The same list from given parts.
std::vector<std::filesystem::path> search_dirs_from(const std::filesystem::path& bin_dir,
                                                    const std::optional<std::string>& path_value);

// The first regular file (symbolic links followed) named
// "tolvane-<command>" in the search directories; the error
// `SubcommandNotFound` ("Subcommand tolvane-<command> not found") otherwise.
// A command name with "/" or NUL, or "." or "..", is never found.
base::Result<std::filesystem::path> find_subcommand_executable(std::string_view command);
base::Result<std::filesystem::path> find_subcommand_executable_in(std::string_view command,
                                                                  const std::vector<std::filesystem::path>& dirs);

// The command name carried by a file name "tolvane-<name>" (the whole name,
// the command part not empty, no line break); nothing otherwise.
std::optional<std::string> subcommand_name_from_path(const std::filesystem::path& path);

// The command names of one directory, in the order the system lists them.
class SubcommandsInDir {
 public:
  explicit SubcommandsInDir(std::filesystem::path dir);

  // Whether the directory could be opened.
  bool is_open() const { return entries_.has_value(); }
  std::optional<std::string> next();

 private:
  std::filesystem::path path_;
  // Read as the names are asked for; none when the directory could not be
  // opened or once its end is reached.
  std::optional<base::DirEntries> entries_;
};
SubcommandsInDir list_subcommands_in_dir(const std::filesystem::path& dir);

// The names of every search directory in turn; a command present in two
// directories comes twice. Directories that cannot be listed are skipped.
class SubcommandExecutables {
 public:
  explicit SubcommandExecutables(std::vector<std::filesystem::path> dirs) : dirs_(std::move(dirs)) {}
  std::optional<std::string> next_subcommand_executable();

 private:
  std::vector<std::filesystem::path> dirs_;
  std::size_t next_dir_ = 0;
  std::optional<SubcommandsInDir> current_;
};

}  // namespace tolvane::launcher
