#include "package/tarball.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <cstdlib>

#include "archive/archive.h"
#include "base/fs.h"
#include "base/tempdir.h"
#include "home/home.h"
#include "base/utf8.h"
#include "package/errors.h"
#include "semver/semver.h"

namespace tolvane::package {

namespace fs = std::filesystem;

bool reserved_home_entry(std::string_view name) {
  constexpr std::array<std::string_view, 6> RESERVED = {"installed", "config", "tmp", "cache", "logs", "locked"};
  return std::find(RESERVED.begin(), RESERVED.end(), name) != RESERVED.end();
}

namespace {

// The names of the folder's entries.
base::Result<std::vector<std::string>> list_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::fail(base::Error::io(errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::fail(base::Error::io(err));
  return names;
}

}  // namespace

base::Result<std::string> package_root_folder_name(const Manifest& manifest) {
  auto version = semver::Version::parse(manifest.version);
  if (!version) return base::fail(version.error());
  return manifest.name + "-" + manifest.platform + "-" + version->to_string();
}

fs::path package_root_dir(const UnpackedPackage& unpacked) { return unpacked.temp_dir() / unpacked.root_name(); }
fs::path package_file_list_path(const UnpackedPackage& unpacked) { return package_root_dir(unpacked) / "files"; }
fs::path package_data_dir(const UnpackedPackage& unpacked) { return package_root_dir(unpacked) / "data"; }

base::Result<UnpackedPackage> unpack_package_tarball(const fs::path& tarball) {
  const int fd = ::open(tarball.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(package_impl_error::package_tarball_open(base::Error::io(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A folder opens for reading too; reading it is what fails, with a
  // message about a descriptor that tells the user nothing.
  if (struct stat st{}; ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::fail(package_impl_error::package_tarball_open(base::Error::io(EISDIR)));
  }

  // In the home's `tmp`, where a later run finds it should this one be
  // killed outright.
  auto home_tmp = home::tmp_dir();
  if (!home_tmp) return base::fail(package_impl_error::package_tempdir(home_tmp.error()));
  const fs::path& tmp = *home_tmp;
  if (auto made = base::create_dir_all(tmp); !made) {
    return base::fail(package_impl_error::package_tempdir(base::Error::io(
        made.error().os_errno(), made.error().message() + " at path " + base::quoted_path(tmp))));
  }
  auto temp = base::TempDir::create_in(tmp);
  if (!temp) return base::fail(package_impl_error::package_tempdir(temp.error()));

  if (auto unpacked = archive::unpack_tar_gz(fd, temp->path()); !unpacked) {
    if (const base::Error* refused = unpacked.error().find(archive::INVALID_ENTRY)) {
      return base::fail(package_impl_error::invalid_entry(refused->message()));
    }
    return base::fail(package_impl_error::package_unpack(unpacked.error()));
  }

  auto names = list_names(temp->path());
  if (!names) return base::fail(package_impl_error::io(names.error()));
  if (names->size() != 1) return base::fail(package_impl_error::tarball_has_multiple_root_folders());
  const std::string& root_name = names->front();
  const fs::path root = temp->path() / root_name;

  auto manifest = read_manifest_file(root / "manifest.json");
  if (!manifest) return base::fail(package_impl_error::read_manifest(manifest.error()));

  auto expected = package_root_folder_name(*manifest);
  if (!expected) return base::fail(package_impl_error::invalid_version_in_manifest(expected.error()));
  if (root_name != *expected) return base::fail(package_impl_error::invalid_root_folder_name());

  auto files = read_file_list(root / "files");
  if (!files) return base::fail(package_impl_error::file_list(files.error()));

  // Only files of the package itself are verified and installed: an entry
  // that resolves elsewhere (an absolute path, a ".." climbing out, a link
  // pointing away) refuses the tarball before anything listed is read.
  auto canonical_root = base::real_path(root);
  if (!canonical_root) return base::fail(package_impl_error::io(canonical_root.error()));
  for (const auto& entry : *files) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(entry.filepath, ec))) continue;
    if (!base::is_within(entry.filepath, *canonical_root)) {
      return base::fail(package_impl_error::file_outside_package(base::utf8_lossy(entry.filepath.native())));
    }
  }

  // Nothing may land in what the home keeps for itself: the records of
  // installed packages, the configuration, temporary files, caches, logs
  // and the lock marker; nor under a name of the program's staged files.
  const fs::path data = *canonical_root / "data";
  for (const auto& entry : *files) {
    const fs::path normal = entry.filepath.lexically_normal();
    if (!base::is_within(normal, data) || normal == data) continue;
    const fs::path relative = normal.lexically_relative(data);
    const std::string first = relative.begin()->native();
    if (reserved_home_entry(first)) {
      return base::fail(package_impl_error::reserved_path(base::utf8_lossy(relative.native())));
    }
    // The sweep takes such names for what a killed run staged.
    for (const auto& component : relative) {
      if (component.native().starts_with(base::STAGED_PREFIX)) {
        return base::fail(package_impl_error::staged_name(base::utf8_lossy(relative.native())));
      }
    }
  }

  if (auto verified = verify_file_list(*files); !verified) {
    return base::fail(package_impl_error::file_list(verified.error()));
  }
  return UnpackedPackage(std::move(*manifest), std::move(*files), std::move(*temp), root_name);
}

}  // namespace tolvane::package
