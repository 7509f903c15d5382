/*
 * Tests a folder in steps and, once all pass, hands its two subfolders to an OfflinePackageIndex.
 * The order of the tests decides which error is reported: the folder itself, then package-index,
 * then its config file, then the kind of that config. The first two failures show the folder as an
 * absolute path, while a missing config shows it as the caller gave it.
 */
#include "commands/offline_source.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include "base/fs.h"
#include "registry/config_file.h"
#include "registry/offline.h"

namespace tolvane::commands {
namespace fs = std::filesystem;
namespace {

base::Error import_io(base::Error io_error) {
  return base::Error::context("Io", "Generic I/O error during registry import", std::move(io_error));
}

std::string quoted(const fs::path& path) { return fmt::format("\"{}\"", base::display_path(path)); }

// Follows symbolic links, and a failure of stat for whatever reason counts as absence: a dangling
// link gives false, while a plain file gives true.
bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The folder made absolute against the working directory, symbolic links
// and ".." left as they are; "." steps say nothing and are dropped.
base::Result<fs::path> absolute_folder(const fs::path& folder) {
  if (folder.empty()) return base::fail(base::Error::io(EINVAL, "cannot make an empty path absolute"));
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  if (ec) return base::fail(base::Error::io(ec.value()));
  // With the working directory /w, "./a/../b/" becomes /w/a/../b: the trailing slash yields an
  // empty last step, and appending that would put the slash back.
  fs::path shown;
  for (const fs::path& step : absolute) {
    if (step != "." && !step.empty()) shown /= step;
  }
  return shown;
}

// A path-carrying error about the folder made absolute, or `Io` when it
// cannot be.
base::Error about_absolute_folder(const fs::path& folder, std::string_view variant, std::string_view text) {
  // An empty folder fails stat and then fails here too, so it is reported as "Io" and not under
  // the variant passed in.
  auto absolute = absolute_folder(folder);
  if (!absolute) return import_io(absolute.error());
  return base::Error::make(std::string(variant), fmt::format("{} {}", text, base::display_path(*absolute)),
                           quoted(*absolute));
}

}  // namespace

base::Result<std::unique_ptr<registry::RegistryBackend>> open_offline_source(const fs::path& folder) {
  if (!has_metadata(folder)) {
    return base::fail(about_absolute_folder(folder, "DirectoryDoesNotExist", "Directory does not exist:"));
  }
  const fs::path index_dir = folder / "package-index";
  if (!has_metadata(index_dir)) {
    return base::fail(about_absolute_folder(folder, "NotOfflineSource", "Directory is not an offline source:"));
  }
  auto config = registry::read_registry_config_file(index_dir);
  if (!config) {
    // Only this variant gets the hint about legacy sources; other failures to load the config keep
    // their cause under "LoadConfig".
    if (config.error().variant() == "ConfigDoesNotExist") {
      return base::fail(base::Error::make(
          "NoConfigFile",
          fmt::format("No config file found in '{}'. This might be an offline source generated from a legacy git "
                      "based registry. Legacy git based registries are no longer supported. Please recreate the "
                      "offline source.",
                      base::display_path(folder)),
          quoted(folder)));
    }
    return base::fail(
        base::Error::context("LoadConfig", "Unable to load the config from the offline registry", config.error()));
  }
  if (std::holds_alternative<registry::CargoRegistryConfig>(*config)) {
    return base::fail(base::Error::make("UnsupportedRegistryFormat", "Unable to determine the type of offline registry"));
  }
  return std::make_unique<registry::OfflinePackageIndex>(index_dir, folder / "package-repository");
}

}  // namespace tolvane::commands
