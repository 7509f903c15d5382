/*
 * Reads the package store's folder into memory and keeps that picture in step as package folders
 * change. A full read walks the directory, turns each package folder into a record of its three
 * lists, and files it through one insertion path that single-folder rereads and updates also use.
 * The records sit in a map by name, while the listing order and the ownership index are tied to
 * those same records, so they must change together. Manifests and the index are worked out only on
 * demand. A short token file, read and written at the end, lets a kept snapshot be compared with
 * the store.
 */
#include "package/store_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/fd.h"
#include "base/fs.h"
#include "base/maker_name.h"
#include "logging/event.h"
#include "package/errors.h"
#include "package/ownership.h"

namespace tolvane::package {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t GENERATION_SIZE = 16;

// One list of the package folder `folder` of the store open as `store`:
// opened without blocking (a FIFO or a device in its place is not read),
// relative to the store's folder.
ListRead read_list(int store, const std::string& folder, std::string_view name, const fs::path& installed_dir) {
  ListRead list;
  const std::string relative = folder + "/" + std::string(name);
  const base::UniqueFd fd(::openat(store, relative.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // Nothing of that name, or a parent that is no folder, leaves the default state Missing with
    // no error.
    if (errno == ENOENT || errno == ENOTDIR) return list;
    list.out_of_descriptors = errno == EMFILE || errno == ENFILE;
    list.state = ListRead::State::Unreadable;
    list.error = file_list_error::io(
        base::with_path_if_out_of_descriptors(base::Error::io(errno), installed_dir / relative));
    return list;
  }
  // Set ahead of the checks, so each early return below reports Unreadable; only a list that was
  // parsed becomes Read.
  list.state = ListRead::State::Unreadable;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    list.error = file_list_error::io(base::Error::io(errno));
    return list;
  }
  // Checked on the open descriptor, so the file judged is the one then read, even if the name is
  // replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    list.error = file_list_error::io(base::Error::io(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    return list;
  }
  // Stays true when parsing fails below, which tells a damaged list from something that is not a
  // file.
  list.regular = true;
  const fs::path path = installed_dir / relative;
  auto entries = read_file_list_lexical(fd.get(), path);
  if (!entries) {
    // It owns nothing then; the log tells why.
    TV_LOG_WARN(INSTALL_LOG_TARGET, "Could not read the installed list {}: {}", base::display_path(path),
                entries.error().message());
    list.error = std::move(entries.error());
    return list;
  }
  list.state = ListRead::State::Read;
  list.entries = std::move(*entries);
  return list;
}

FolderRecord read_folder(int store, std::string name, const fs::path& installed_dir) {
  FolderRecord folder;
  folder.list = read_list(store, name, FILE_LIST_FILE, installed_dir);
  folder.pending = read_list(store, name, PENDING_LIST_FILE, installed_dir);
  folder.removal = read_list(store, name, REMOVAL_LIST_FILE, installed_dir);
  // Moved last, because the three reads above still need the name.
  folder.name = std::move(name);
  return folder;
}

}  // namespace

// Defined here, where OwnershipIndex is complete, as the unique_ptr to it requires. Moving the map
// keeps its nodes, so the pointers in order_ stay valid.
StoreSnapshot::StoreSnapshot(StoreSnapshot&&) noexcept = default;
StoreSnapshot& StoreSnapshot::operator=(StoreSnapshot&&) noexcept = default;
StoreSnapshot::~StoreSnapshot() = default;

StoreSnapshot StoreSnapshot::read(fs::path installed_dir) {
  StoreSnapshot snapshot;
  snapshot.installed_dir_ = std::move(installed_dir);
  auto entries = base::DirEntries::open(snapshot.installed_dir_);
  if (!entries) {
    if (entries.error().os_errno() != ENOENT) {
      snapshot.listing_error_ = base::with_path_if_out_of_descriptors(entries.error(), snapshot.installed_dir_);
    }
    return snapshot;
  }
  while (const auto entry = entries->next()) {
    // Hidden names are staged files and leftovers, never package folders;
    // nor is anything but a folder itself (a link to one is not).
    if (entry->name.starts_with('.')) continue;
    // Some filesystems give no entry type; only then is a stat spent on the entry.
    bool is_folder = entry->type == DT_DIR;
    if (struct stat st{}; entry->type == DT_UNKNOWN) {
      const std::string name(entry->name);
      is_folder = ::fstatat(entries->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_folder) continue;
    FolderRecord folder = read_folder(entries->fd(), std::string(entry->name), snapshot.installed_dir_);
    // The first such error marks the whole snapshot as partial, and StoreTransaction::open then
    // refuses it. Other unreadable lists stay a matter of their own record.
    for (const ListRead* list : {&folder.list, &folder.pending, &folder.removal}) {
      if (list->out_of_descriptors && !snapshot.listing_error_) snapshot.listing_error_ = list->error;
    }
    snapshot.put(std::move(folder));
  }
  if (auto listed = entries->status(); !listed && !snapshot.listing_error_) snapshot.listing_error_ = listed.error();
  return snapshot;
}

const FolderRecord* StoreSnapshot::folder(std::string_view name) const {
  const auto found = records_.find(name);
  return found == records_.end() ? nullptr : &found->second;
}

const base::Result<Manifest>& StoreSnapshot::manifest(const FolderRecord& folder) const {
  // A failure is kept as well, so the file is not tried again until the record is replaced.
  if (!folder.manifest) folder.manifest = read_manifest_file(paths(folder).manifest());
  return *folder.manifest;
}

const OwnershipIndex& StoreSnapshot::index() const {
  if (!index_) {
    index_ = std::make_unique<OwnershipIndex>();
    for (const auto& [name, folder] : records_) index_->add(folder);
  }
  return *index_;
}

void StoreSnapshot::set_generation(std::string generation, bool under_lock) {
  generation_ = std::move(generation);
  under_lock_ = under_lock;
}

void StoreSnapshot::reread(const std::string& name) {
  const base::UniqueFd store(::open(installed_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!store.valid()) {
    // Not known now (out of descriptors, say): the folder may still be
    // there, so nothing after this trusts the snapshot.
    under_lock_ = false;
    return;
  }
  struct stat st{};
  const bool there = ::fstatat(store.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(st.st_mode);
  if (there) {
    put(read_folder(store.get(), name, installed_dir_));
    return;
  }
  const auto found = records_.find(name);
  if (found == records_.end()) return;
  // The index and the order let go of the record first, since both steps need it alive; order_ is
  // searched by address.
  if (index_) index_->remove(found->second);
  std::erase(order_, &found->second);
  records_.erase(found);
}

void StoreSnapshot::update(FolderRecord folder) { put(std::move(folder)); }

void StoreSnapshot::put(FolderRecord folder) {
  auto found = records_.find(folder.name);
  if (found == records_.end()) {
    std::string name = folder.name;
    found = records_.emplace(std::move(name), std::move(folder)).first;
    order_.push_back(&found->second);
  } else {
    // The old entries leave the index before they are overwritten. Assigning in place keeps the
    // record's address and its position in order_.
    if (index_) index_->remove(found->second);
    found->second = std::move(folder);
  }
  if (index_) index_->add(found->second);
}

std::string read_store_generation(const fs::path& installed_dir) {
  const base::UniqueFd fd(::open((installed_dir / STORE_GENERATION_FILE).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return {};
  // The spare byte exposes a file that is too long: 16 bytes are accepted, while 15 or 17 give an
  // empty generation.
  char buf[GENERATION_SIZE + 1];
  ssize_t got = 0;
  while ((got = ::pread(fd.get(), buf, sizeof buf, 0)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(GENERATION_SIZE)) return {};
  return std::string(buf, GENERATION_SIZE);
}

base::Result<std::string> write_store_generation(const fs::path& installed_dir) {
  std::string token = base::random_name_chars(GENERATION_SIZE);
  const base::UniqueFd fd(
      ::open((installed_dir / STORE_GENERATION_FILE).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::fail(base::with_path(base::Error::io(errno), installed_dir / STORE_GENERATION_FILE));
  ssize_t put = 0;
  while ((put = ::pwrite(fd.get(), token.data(), token.size(), 0)) < 0 && errno == EINTR) {
  }
  // A short write sets no errno, so it is reported as EIO.
  if (put != static_cast<ssize_t>(token.size())) return base::fail(base::Error::io(put < 0 ? errno : EIO));
  return token;
}

}  // namespace tolvane::package
