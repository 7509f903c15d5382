#pragma once

// Whether the server ended a connection's TLS session with its close alert
// (close_notify) before the connection closed.
//
// A body without a length or chunks ends where the connection closes; over
// TLS only the close alert, which the session authenticates, says that the
// server meant it to end there. A bare close (a TCP FIN or reset) can be
// sent by anyone on the path: a version file cut after its first line would
// hide every newer version. libcurl takes such a close for the body's end,
// so the transfer asks here.

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>

namespace tolvane::http::detail {

// What a connection's TLS session saw of its end.
struct TlsClose {
  std::atomic<bool> close_notify{false};
};

// Watches the close alerts of the connections made with `ctx` (a new
// connection's context, before its session is made).
void watch_close_alerts(SSL_CTX* ctx);

// The close of the TLS session of the connection `easy` is on now; none
// over plain HTTP (or when the session is not OpenSSL's). Shared: it
// outlives the connection.
std::shared_ptr<TlsClose> tls_close_of(CURL* easy);

}  // namespace tolvane::http::detail
