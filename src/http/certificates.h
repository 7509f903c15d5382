#pragma once

// Where a request's certificates come from: the system store, plus the file
// named by `SSL_CERT_FILE` and the folders named by `SSL_CERT_DIR`
// (colon-separated). The system store is libcurl's hashed certificate
// folder (/etc/ssl/certs on Debian), looked up per certificate; its bundle
// file is never read. A libcurl built without such a folder keeps its own
// default.

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace tolvane::http::detail {

// What a transfer could not open because the process had run out of
// descriptors (the certificates to verify its server, its connection), to
// tell in place of what the library makes of it: a certificate it could not
// read is "unable to get local issuer certificate".
struct Unopened {
  std::string what;  // empty while nothing was refused so
  int error = 0;     // EMFILE or ENFILE
};

// Sets the system's certificate folder of `easy`: what libcurl applies
// itself.
void use_certificate_locations(CURL* easy);

// Adds the certificates named in the environment to the store of `ctx`, a
// new connection's context (from libcurl's CURLOPT_SSL_CTX_FUNCTION);
// certificates that could not be read for want of descriptors are noted in
// `unopened`. The connection keeps a share of the note for as long as it
// lives, so a later check of its certificates never writes into a transfer
// that has gone.
void add_certificate_locations(SSL_CTX* ctx, const std::shared_ptr<Unopened>& unopened);

// The certificate locations named in the environment that do not exist, as
// notes ("; SSL_CERT_FILE names ..., which does not exist") to append to a
// failed verification: a typing error there is otherwise silent, as a
// missing location leaves the system store alone. Empty when all exist.
std::string missing_certificate_locations();

}  // namespace tolvane::http::detail
