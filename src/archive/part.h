#pragma once

// The archive part's table (module/part.h): libarchive, with what it pulls
// in (libxml2, ICU…), is mapped only by a run that reads an archive.

#include "archive/archive.h"
#include "archive/stream.h"

namespace tolvane::archive {

// The implementation in the part's library (archive.cpp, stream.cpp),
// reached through the table by the functions of archive.h and stream.h.
namespace impl {
base::Status unpack_tar_gz(int fd, const std::filesystem::path& dest, FileObserver* observer);
base::Status unpack_tar_gz_from(const PullSource& source, const std::filesystem::path& dest, FileObserver* observer,
                                const WriteGate& gate, Metadata metadata);
base::Status read_tar_stream(const PullSource& source,
                             const std::function<base::Status(const StreamEntry& entry, EntryContent& content)>& visit);
}  // namespace impl

struct ArchivePart {
  decltype(&impl::unpack_tar_gz) unpack_tar_gz;
  decltype(&impl::unpack_tar_gz_from) unpack_tar_gz_from;
  decltype(&impl::read_tar_stream) read_tar_stream;
};

}  // namespace tolvane::archive
