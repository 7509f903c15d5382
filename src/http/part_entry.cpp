// The net part's entry point: the HTTP client on libcurl.

#include "http/part.h"
#include "module/part_entry.h"

namespace {

const tolvane::http::NetPart PART{
    .make_client_factory = &tolvane::http::impl::make_client_factory,
};

}  // namespace

TOLVANE_MODULE_TABLE(PART)
