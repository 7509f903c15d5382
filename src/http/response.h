#pragma once

// The response of the net part's client once its headers are in: the
// headers as callers may read them, the body buffered (as text or JSON,
// capped) or streamed (held to its declared length).

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/http.h"
#include "http/transfer.h"

namespace tolvane::http::detail {

// The request of a streamed body sent again with `headers` added (its
// range), its transfers ended by `interrupted`: the transfer whose headers
// are in, whatever its status, or the error of sending it.
using Resume = std::move_only_function<base::Result<std::unique_ptr<Transfer>>(
    std::vector<std::pair<std::string, std::string>> headers, std::shared_ptr<std::atomic<bool>> interrupted)>;

// Attempts in a row that bring no byte past the furthest one received
// before a cut download fails.
inline constexpr int MAX_FRUITLESS_RESUMES = 3;

// The response of `transfer`, whose headers are in; its body may still be
// arriving. A small body left unread (an error page) is read away when the
// response goes, so that its connection serves the next request.
//
// With `resume` (a large body: a tarball, an archive), a streamed body cut
// on its way (its connection lost or closed short) is asked for again from
// the byte where it stopped: `Range` from there, and `If-Range` with the
// first answer's validator (its ETag when strong, else its Last-Modified).
// A 206 that goes on from that byte is read on. A 200 is the whole body:
// when its validator is the first answer's, the bytes already read are
// skipped; otherwise the body starts over (`RESTARTED_ERROR`, then the new
// body from its first byte). Any other answer, or a failure to get one, is
// an attempt that brought nothing. Attempts go on while they bring bytes
// past the furthest one received; `MAX_FRUITLESS_RESUMES` in a row that
// bring none fail the body with the error of the cut they followed. What
// the bytes are worth is the caller's checksum to judge.
std::unique_ptr<HttpResponse> make_response(std::unique_ptr<Transfer> transfer, Resume resume = nullptr);

}  // namespace tolvane::http::detail
