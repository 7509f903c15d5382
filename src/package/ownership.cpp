#include "package/ownership.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/fs.h"
#include "base/tempdir.h"
#include "base/utf8.h"
#include "logging/event.h"
#include "package/installed.h"
#include "platform/platform.h"

namespace tolvane::package {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != ".." && !name.starts_with('.')) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A list as last read by this process, kept while the file is the same:
// lists are only ever replaced by a rename (a new inode), so a run that
// changes many packages reads each list once, not once per package.
struct CachedList {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  std::vector<FileListEntry> entries;
};

const std::vector<FileListEntry>& read_if_present(const fs::path& list) {
  static std::map<fs::path, CachedList> cache;
  static const std::vector<FileListEntry> none;
  struct stat st{};
  if (::stat(list.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return none;
  auto found = cache.find(list);
  if (found != cache.end() && found->second.dev == st.st_dev && found->second.ino == st.st_ino &&
      found->second.size == st.st_size && found->second.mtime.tv_sec == st.st_mtim.tv_sec &&
      found->second.mtime.tv_nsec == st.st_mtim.tv_nsec) {
    return found->second.entries;
  }
  auto entries = read_file_list_lexical(list);
  if (!entries) {
    TV_LOG_WARN(INSTALL_LOG_TARGET, "Could not read the installed list {}: {}", base::display_path(list),
                entries.error().message());
    cache.erase(list);
    return none;
  }
  CachedList& cached = cache[list];
  cached = CachedList{st.st_dev, st.st_ino, st.st_size, st.st_mtim, std::move(*entries)};
  return cached.entries;
}

}  // namespace

OwnershipIndex OwnershipIndex::read(const fs::path& installed_dir) {
  OwnershipIndex index;
  for (const auto& name : folder_names(installed_dir)) {
    const fs::path folder = installed_dir / name;
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    index.folders_.insert(folder.native());
    for (const auto& entry : read_if_present(folder / "files")) {
      const std::string& text = entry.filepath.native();
      index.owners_[text].push_back(name);
      index.folders_.insert(text.substr(0, text.rfind('/')));
    }
    for (const auto& entry : read_if_present(folder / UNFINISHED_COMMIT_FILE)) {
      const std::string& text = entry.filepath.native();
      index.folders_.insert(text.substr(0, text.rfind('/')));
    }
  }
  return index;
}

std::vector<fs::path> OwnershipIndex::folders() const { return {folders_.begin(), folders_.end()}; }

std::optional<std::string> OwnershipIndex::owner_of(const fs::path& path, std::string_view except) const {
  const auto found = owners_.find(path.native());
  if (found == owners_.end()) return std::nullopt;
  for (const auto& owner : found->second) {
    if (owner != except) return owner;
  }
  return std::nullopt;
}

std::string package_of_folder(std::string_view folder_name) {
  // Appended, not "-" + text: g++ 12 at -O3 warns falsely (-Wrestrict).
  std::string suffix = "-";
  suffix.append(platform::fmt_platform(platform::current_platform()));
  if (folder_name.size() > suffix.size() && folder_name.ends_with(suffix)) {
    return std::string(folder_name.substr(0, folder_name.size() - suffix.size()));
  }
  return std::string(folder_name);
}

void sweep_abandoned_once(const fs::path& home, const OwnershipIndex& index) {
  static bool swept = false;
  if (swept) return;
  swept = true;
  base::remove_abandoned_entries(home / "tmp");
  for (const auto& folder : index.folders()) base::remove_abandoned_staged_files(folder);
}

}  // namespace tolvane::package
