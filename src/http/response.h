#pragma once

// The response of the net part's client once its headers are in: the
// headers as callers may read them, the body buffered (as text or JSON,
// capped) or streamed (held to its declared length).

#include <memory>

#include "http/http.h"
#include "http/transfer.h"

namespace tolvane::http::detail {

// The response of `transfer`, whose headers are in; its body may still be
// arriving. A small body left unread (an error page) is read away when the
// response goes, so that its connection serves the next request.
std::unique_ptr<HttpResponse> make_response(std::unique_ptr<Transfer> transfer);

}  // namespace tolvane::http::detail
