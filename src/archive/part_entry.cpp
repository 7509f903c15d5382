// The archive library's entry point: the tar reader on libarchive.

#include "archive/part.h"

namespace {

const tolvane::archive::ArchivePart PART{
    .unpack_tar_gz = &tolvane::archive::unpack_tar_gz,
    .read_tar_stream = &tolvane::archive::read_tar_stream,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* tolvane_archive_module_api() { return &PART; }
