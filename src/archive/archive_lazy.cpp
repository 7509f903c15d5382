// The tar reader in the package module: the archive library (libarchive)
// is opened on the first archive, not when the module loads.

#include "archive/part.h"
#include "module/parts.h"

namespace tolvane::archive {
namespace {

base::Result<const ArchivePart*> part() { return module::module_part_table<ArchivePart>(module::Part::Archive); }

}  // namespace

base::Status unpack_tar_gz(int fd, const std::filesystem::path& dest) {
  auto table = part();
  if (!table) return base::fail(table.error());
  return (*table)->unpack_tar_gz(fd, dest);
}

base::Status read_tar_stream(const PullSource& source,
                             const std::function<base::Status(const StreamEntry& entry, EntryContent& content)>& visit) {
  auto table = part();
  if (!table) return base::fail(table.error());
  return (*table)->read_tar_stream(source, visit);
}

}  // namespace tolvane::archive
