/*
 * Creates uniquely named folders and removes them when their owner goes. A non-empty path_ marks
 * ownership: a successful mkdir sets it, a move empties the source's, and the destructor and move
 * assignment remove the tree just when it is set.
 */
#include "base/tempdir.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/env.h"
#include "base/fs.h"
#include "base/maker_name.h"
#include "base/remove_tree.h"

namespace tolvane::base {
namespace fs = std::filesystem;

namespace {

Result<fs::path> absolute_from_cwd(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fail(Error::io(ec.value()));
  // Joining an empty path would leave a trailing separator on cwd.
  return path.empty() ? cwd : cwd / path;
}

}  // namespace

Result<fs::path> system_temp_dir() {
  if (auto tmpdir = env_raw("TMPDIR")) return absolute_from_cwd(fs::path(*tmpdir));
  return fs::path("/tmp");
}

Result<TempDir> TempDir::create_in(const fs::path& parent, std::string_view prefix) {
  auto base = absolute_from_cwd(parent);
  if (!base) return fail(at_path(base.error(), parent));
  const std::string name_prefix = std::string(prefix) + "-";
  fs::path tried;
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    tried = *base / name_by_this_process(name_prefix);
    // mkdir fails on an existing name, so success proves that this call made the folder; EEXIST
    // alone leads to another draw.
    if (::mkdir(tried.c_str(), 0700) == 0) return TempDir(tried);
    if (errno != EEXIST) return fail(at_path(Error::io(errno), tried));
  }
  return fail(Error::io(EEXIST, "too many temporary files exist at path " + quoted_path(*base)));
}

Result<TempDir> TempDir::create(std::string_view prefix) {
  auto parent = system_temp_dir();
  if (!parent) return fail(parent.error());
  return create_in(*parent, prefix);
}

// A moved-from path has unspecified content, so it is cleared, or the source's destructor could
// remove the folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)remove_tree(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)remove_tree(path_);
}

}  // namespace tolvane::base
