#pragma once

// The response of the net part's client once its headers are in: the
// headers as callers may read them, the body buffered (as text or JSON,
// capped) or streamed (held to its declared length).

#include <atomic>
#include <functional>
#include <memory>

#include "http/http.h"
#include "http/transfer.h"

namespace tolvane::http::detail {

// The same request sent again from the start, its transfers ended by
// `interrupted` as the first one's were.
using Replay =
    std::move_only_function<base::Result<std::unique_ptr<HttpResponse>>(std::shared_ptr<std::atomic<bool>> interrupted)>;

// The response of `transfer`, whose headers are in; its body may still be
// arriving. A small body left unread (an error page) is read away when the
// response goes, so that its connection serves the next request.
//
// With `replay`, a body streamed whose connection is lost is asked for once
// more from the start (a request begun ahead whose connection the server
// cut while it waited for its turn): when the new answer has the same
// status and length, the bytes already read are skipped and the rest read
// from it; else the loss stands.
std::unique_ptr<HttpResponse> make_response(std::unique_ptr<Transfer> transfer, Replay replay = nullptr);

}  // namespace tolvane::http::detail
