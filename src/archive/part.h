#pragma once

// The archive library's table (module/parts.h): libarchive, with what it
// pulls in (libxml2, ICU…), is mapped only by a run that reads an archive.

#include "archive/archive.h"
#include "archive/stream.h"

namespace tolvane::archive {

struct ArchivePart {
  decltype(&tolvane::archive::unpack_tar_gz) unpack_tar_gz;
  decltype(&tolvane::archive::read_tar_stream) read_tar_stream;
};

}  // namespace tolvane::archive
