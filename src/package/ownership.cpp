#include "package/ownership.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/tempdir.h"
#include "base/utf8.h"
#include "logging/event.h"
#include "package/installed.h"
#include "package/sweep.h"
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

}  // namespace

// A list's entries; a list that is missing owns nothing, and one that
// cannot be read owns nothing either (with a warning in the log).
std::vector<FileListEntry> read_installed_list_if_present(const fs::path& list) {
  struct stat st{};
  if (::stat(list.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto entries = read_file_list_lexical(list);
  if (!entries) {
    TV_LOG_WARN(INSTALL_LOG_TARGET, "Could not read the installed list {}: {}", base::display_path(list),
                entries.error().message());
    return {};
  }
  return std::move(*entries);
}

OwnershipIndex OwnershipIndex::read(const fs::path& installed_dir) {
  OwnershipIndex index;
  for (const auto& name : folder_names(installed_dir)) index.add_folder(installed_dir, name);
  return index;
}

void OwnershipIndex::add_folder(const fs::path& installed_dir, const std::string& name) {
  const fs::path folder = installed_dir / name;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  folders_.insert(folder.native());
  std::vector<std::string>& listed = listed_[name];
  // An unfinished commit or removal claims what its list names as the
  // installed list does: a first install cut off before its list has put
  // those files in place, and only its own install or removal may take them.
  for (const std::string_view list : {std::string_view("files"), UNFINISHED_COMMIT_FILE, UNFINISHED_REMOVAL_FILE}) {
    for (const auto& entry : read_installed_list_if_present(folder / list)) {
      const std::string& text = entry.filepath.native();
      std::vector<std::string>& owners = owners_[text];
      if (std::find(owners.begin(), owners.end(), name) == owners.end()) owners.push_back(name);
      listed.push_back(text);
      folders_.insert(text.substr(0, text.rfind('/')));
    }
  }
}

void OwnershipIndex::reread_folder(const fs::path& installed_dir, const std::string& name) {
  if (auto found = listed_.find(name); found != listed_.end()) {
    for (const auto& text : found->second) {
      auto owners = owners_.find(text);
      if (owners == owners_.end()) continue;
      std::erase(owners->second, name);  // listed twice: already gone
      if (owners->second.empty()) owners_.erase(owners);
    }
    listed_.erase(found);
  }
  add_folder(installed_dir, name);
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

std::optional<std::string> OwnershipIndex::owner_of(const fs::path& path,
                                                    const std::unordered_set<std::string>& except) const {
  const auto found = owners_.find(path.native());
  if (found == owners_.end()) return std::nullopt;
  for (const auto& owner : found->second) {
    if (!except.contains(owner)) return owner;
  }
  return std::nullopt;
}

std::optional<std::string> OwnershipIndex::owner_under(const fs::path& folder,
                                                       const std::unordered_set<std::string>& except) const {
  const std::string prefix = folder.native() + "/";
  for (const auto& [path, owners] : owners_) {
    if (!path.starts_with(prefix)) continue;
    for (const auto& owner : owners) {
      if (!except.contains(owner)) return owner;
    }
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

namespace {

constexpr std::size_t GENERATION_SIZE = 16;

// The store's generation; empty when there is none yet (or a torn one),
// which no kept index is ever taken for.
std::string read_generation(const fs::path& installed_dir) {
  const int fd = ::open((installed_dir / STORE_GENERATION_FILE).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[GENERATION_SIZE + 1];
  ssize_t got = 0;
  while ((got = ::pread(fd, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (got != static_cast<ssize_t>(GENERATION_SIZE)) return {};
  return std::string(buf, GENERATION_SIZE);
}

// Written in place: its readers hold the store's lock, and a token torn by
// a crash only makes every kept index stale, as it must be.
base::Result<std::string> write_generation(const fs::path& installed_dir) {
  std::string token = base::random_name_chars(GENERATION_SIZE);
  const int fd =
      ::open((installed_dir / STORE_GENERATION_FILE).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(base::Error::io(errno));
  ssize_t put = 0;
  while ((put = ::pwrite(fd, token.data(), token.size(), 0)) < 0 && errno == EINTR) {
  }
  const int err = errno;
  ::close(fd);
  if (put != static_cast<ssize_t>(token.size())) return base::fail(base::Error::io(put < 0 ? err : EIO));
  return token;
}

struct KeptIndex {
  fs::path installed_dir;
  std::string generation;
  OwnershipIndex index;
};

int session_depth = 0;
std::optional<KeptIndex> kept;

}  // namespace

StoreSession::StoreSession() { ++session_depth; }

StoreSession::~StoreSession() {
  if (--session_depth > 0) return;
  kept.reset();
  end_changing_run();
}

StoreChange StoreChange::open(const fs::path& installed_dir) {
  StoreChange change;
  change.installed_dir_ = installed_dir;
  change.generation_ = read_generation(installed_dir);
  if (session_depth > 0 && kept && kept->installed_dir == installed_dir && !change.generation_.empty() &&
      kept->generation == change.generation_) {
    change.index_ = std::move(kept->index);
  } else {
    change.index_ = OwnershipIndex::read(installed_dir);
  }
  kept.reset();
  return change;
}

StoreChange::StoreChange(StoreChange&& other) noexcept
    : installed_dir_(std::exchange(other.installed_dir_, {})),
      index_(std::move(other.index_)),
      generation_(std::exchange(other.generation_, {})),
      begun_(other.begun_),
      finished_(other.finished_) {}

StoreChange::~StoreChange() {
  if (installed_dir_.empty() || session_depth == 0 || generation_.empty()) return;
  if (begun_ && !finished_) return;
  kept = KeptIndex{std::move(installed_dir_), std::move(generation_), std::move(index_)};
}

base::Status StoreChange::begin() {
  auto written = write_generation(installed_dir_);
  if (!written) return base::fail(written.error());
  generation_ = std::move(*written);
  begun_ = true;
  return {};
}

void StoreChange::finish(const std::string& folder) {
  index_.reread_folder(installed_dir_, folder);
  finished_ = true;
}

}  // namespace tolvane::package
