// The archive part's entry point: the tar reader on libarchive.

#include "archive/part.h"
#include "module/part_entry.h"

namespace {

const tolvane::archive::ArchivePart PART{
    .unpack_tar_gz = &tolvane::archive::impl::unpack_tar_gz,
    .unpack_tar_gz_from = &tolvane::archive::impl::unpack_tar_gz_from,
    .read_tar_stream = &tolvane::archive::impl::read_tar_stream,
};

}  // namespace

TOLVANE_MODULE_TABLE(PART)
