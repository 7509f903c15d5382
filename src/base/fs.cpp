#include "base/fs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/utf8.h"

namespace tolvane::base {

Status create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_dir_all(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    err = errno;
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(Error::io(err));
}

Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(Error::io(errno));
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

Result<std::filesystem::path> executable_link() {
  static const Result<std::filesystem::path> link = []() -> Result<std::filesystem::path> {
    std::string text(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink("/proc/self/exe", text.data(), text.size());
      if (n < 0) return fail(Error::io(errno));
      if (static_cast<std::size_t>(n) < text.size()) {
        text.resize(static_cast<std::size_t>(n));
        return std::filesystem::path(std::move(text));
      }
      text.resize(text.size() * 2);
    }
  }();
  return link;
}

Result<std::filesystem::path> executable_path() {
  auto link = executable_link();
  if (link) {
    const std::string& text = link->native();
    if (text.starts_with('/') && !text.ends_with(" (deleted)")) return link;
  }
  std::error_code ec;
  auto resolved = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return fail(Error::io(ec.value()));
  return resolved;
}

Result<std::filesystem::path> real_parent(const std::filesystem::path& path) {
  return real_parent(path, [](const std::filesystem::path& parent) { return real_path(parent); });
}

Status for_each_dir_entry(const std::filesystem::path& dir, const std::function<bool(std::string_view name)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(Error::io(errno));
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && !visit(name)) {
      errno = 0;
      break;
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(Error::io(err));
  return {};
}

bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

Error with_path(const Error& error, const std::filesystem::path& path) {
  if (error.os_errno() == 0) return error;
  return Error::io(error.os_errno(), error.message() + ": " + display_path(path));
}

}  // namespace tolvane::base
