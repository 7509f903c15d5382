#pragma once

// The HTTP client on libcurl. A run has one client, which every factory
// shares: requests of one run to the same origin reuse one TLS connection.
// The client is driven by one thread at a time (http/client.h): the thread
// that first sends a request, and while a body is read ahead
// (http/read_ahead.h) the thread that receives it, which takes the whole
// client with it and hands it back when it ends. Another thread that drives
// it ends the run with an internal error.
//
// Its requests are made in the net part of the package module (the files
// named below), opened by the first request. What the client does beyond
// libcurl's defaults:
// - HTTP/1.1 only; bodies encoded with gzip are decoded, except a
//   `large_body`, taken as served. Requests sent together (`send_all`) run
//   side by side on as many connections (http/client_factory.cpp).
// - A GET turned away (a 503 or 429, a refused or timed-out connection) while
//   other requests are on the wire is sent again with fewer connections to
//   a server, down to one (http/connection_cap.h). Requests begun ahead
//   (`start`) stand by within that number, one connection left for the
//   request in its turn; one cut before its answer came is asked for again
//   (http/request.h).
// - A kept-alive connection that received bytes while it waited (a TLS
//   close alert, bytes past its last answer) is closed instead of used, and
//   the request goes out on another (http/idle_connections.h). A 101 (a
//   protocol switch no request asks for) and an answer with two different
//   lengths fail the request at once; a body that ends where its connection
//   closes is whole only when the TLS session ended with its close alert
//   (http/tls_close.h).
// - A large body cut on its way goes on from the byte where it stopped
//   (`Range`, `If-Range`), while attempts bring new bytes
//   (http/response.h).
// - Of requests sent together (`send_all`), the first that fails ends the
//   others at once.
// - A header name that is no token, or a value holding a control byte other
//   than tab, fails the request before any connection is made
//   (http/header_checks.h).
// - Redirects (301, 302, 303, 307, 308) of requests without a body are
//   followed up to `MAX_REDIRECTS` times: to https, or to http only when the
//   request began on http. After a redirect to another origin the
//   "Authorization" header is no longer sent, and it is never sent over
//   plain HTTP (http/request.h).
// - Certificates: the system store, plus the file named by `SSL_CERT_FILE`
//   and the folders named by `SSL_CERT_DIR` (http/certificates.h).
// - Proxy: from the environment only, read anew for every request
//   (http/proxy_env.h).
// - A stalled peer is given up: a connection not made within
//   `STALL_LIMIT`, or a transfer that receives (and sends) nothing for that
//   long while the client waits for it, fails the request ("Transport").
// - A slow server is given up too. A request must be answered in full
//   within `RESPONSE_DEADLINE` of being sent (redirects included). A request
//   marked `large_body` (a package tarball, a folder archive) must have its
//   response headers within that time; then its body may take as long as it
//   needs, but fails when less than `MIN_BODY_RATE` bytes a second arrive
//   over `RATE_WINDOW` of waiting for them; only time spent waiting for the
//   server counts, so a body the caller reads slowly is paused, not failed.
//   An answer outside 2xx to such a request (an error page read whole as
//   text) must be complete within `RESPONSE_DEADLINE` of that waiting.
//   (Callers read metadata at once, so its deadline is plain elapsed time.)
//   These limits are kept by the transfer (http/transfer.h).
// - Response headers are bounded by `MAX_RESPONSE_HEADERS` bytes.
// - Transport errors start with the address that failed ("{url}: ...").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/http.h"

namespace tolvane::http {

inline constexpr int MAX_REDIRECTS = 10;
// Long enough for a busy server or a slow link, short enough that a dead
// peer ends the run with an error instead of a silent hang.
inline constexpr std::chrono::seconds STALL_LIMIT{60};
// Index metadata (version files, index.json, config.json, listings, init
// files) is small: a few KiB in practice, never more than the 10 MiB that a
// buffered body may hold. Two minutes let the largest allowed body through
// at about 90 KiB/s and any real one over a far slower link, and they also
// cover a connection that needs the whole `STALL_LIMIT`; a server that
// trickles costs a run at most that long per request.
inline constexpr std::chrono::seconds RESPONSE_DEADLINE{120};
// Tarballs can be hundreds of MiB, so no deadline fits them; a server that
// keeps them below 1 KiB/s for a whole minute is broken or hostile.
inline constexpr std::uint64_t MIN_BODY_RATE = 1024;
inline constexpr std::chrono::seconds RATE_WINDOW{60};
// Far above what any server sends (a few hundred bytes to a few KiB).
inline constexpr std::size_t MAX_RESPONSE_HEADERS = 64 * 1024;

// How long requests may take; the defaults are the constants above, other
// values only in tests.
struct Limits {
  std::chrono::seconds stall = STALL_LIMIT;
  std::chrono::seconds deadline = RESPONSE_DEADLINE;
  std::uint64_t min_body_rate = MIN_BODY_RATE;
  std::chrono::seconds rate_window = RATE_WINDOW;
};

namespace detail {
class ClientOfPart;
}

// The client: its requests are made by the net part's library (libcurl),
// opened by the first request, not when a factory is made.
class DefaultHttpClientFactory final : public HttpClientFactory {
 public:
  explicit DefaultHttpClientFactory(Limits limits = {});
  std::unique_ptr<HttpRequest> create_request(HttpMethod method, Uri uri) const override;
  // Sent together by the net part's client (send_all there).
  std::vector<base::Result<std::unique_ptr<HttpResponse>>> send_all(std::vector<std::unique_ptr<HttpRequest>> requests,
                                                                    std::size_t max_in_flight,
                                                                    std::size_t required) const override;

 private:
  std::shared_ptr<detail::ClientOfPart> client_;
  Limits limits_;
};

}  // namespace tolvane::http
