#pragma once

// The HTTP client on libcurl. A run has one client, which every factory
// shares: requests of one run to the same origin reuse one TLS connection.
// The client is used from one thread at a time (all work of a run is on its
// main thread).
//
// What the client does beyond libcurl's defaults:
// - HTTP/1.1 only; bodies encoded with gzip are decoded.
// - Redirects (301, 302, 303, 307, 308) of requests without a body are
//   followed up to `MAX_REDIRECTS` times: to https, or to http only when the
//   request began on http. After a redirect to another origin the
//   "Authorization" header is no longer sent.
// - Certificates: the system store, plus the file named by `SSL_CERT_FILE`
//   and the folders named by `SSL_CERT_DIR` (colon-separated). The system
//   store is libcurl's hashed certificate folder (/etc/ssl/certs on Debian),
//   looked up per certificate; its bundle file is never read. A libcurl
//   built without such a folder keeps its own default.
// - Proxy: the first non-empty of `ALL_PROXY`, `all_proxy`, `HTTPS_PROXY`,
//   `https_proxy`, `HTTP_PROXY`, `http_proxy`, with the hosts of `NO_PROXY`
//   (or `no_proxy`) reached directly; read anew for every request.
// - A header name that is no token, or a value holding a control byte other
//   than tab, fails the request before any connection is made.
// - A stalled peer is given up: a connection not made within
//   `STALL_LIMIT`, or a transfer that receives (and sends) nothing for that
//   long while the client waits for it, fails the request ("Transport"). A
//   server that is merely slow keeps going; a body the caller reads slowly
//   is paused, not timed out.

#include <chrono>
#include <memory>

#include "http/http.h"

namespace tolvane::http {

inline constexpr int MAX_REDIRECTS = 10;
// Long enough for a busy server or a slow link, short enough that a dead
// peer ends the run with an error instead of a silent hang.
inline constexpr std::chrono::seconds STALL_LIMIT{60};

namespace detail {
class Client;
}

class DefaultHttpClientFactory final : public HttpClientFactory {
 public:
  // `stall_limit`: shorter only in tests.
  explicit DefaultHttpClientFactory(std::chrono::seconds stall_limit = STALL_LIMIT);
  std::unique_ptr<HttpRequest> create_request(HttpMethod method, Uri uri) const override;

 private:
  std::shared_ptr<detail::Client> client_;
  std::chrono::seconds stall_limit_;
};

}  // namespace tolvane::http
