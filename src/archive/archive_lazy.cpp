// The tar reader's functions: calls into the archive part, whose library
// (libarchive) is opened by the first archive of a run, not when the
// package module loads.

#include "archive/part.h"
#include "module/part_front.h"

namespace tolvane::archive {

base::Status unpack_tar_gz(int fd, const std::filesystem::path& dest, FileObserver* observer) {
  return module::call_part<&ArchivePart::unpack_tar_gz>(fd, dest, observer);
}

base::Status unpack_tar_gz_from(const PullSource& source, const std::filesystem::path& dest, FileObserver* observer,
                                const WriteGate& gate, Metadata metadata) {
  return module::call_part<&ArchivePart::unpack_tar_gz_from>(source, dest, observer, gate, metadata);
}

base::Status read_tar_stream(const PullSource& source,
                             const std::function<base::Status(const StreamEntry& entry, EntryContent& content)>& visit) {
  return module::call_part<&ArchivePart::read_tar_stream>(source, visit);
}

}  // namespace tolvane::archive
