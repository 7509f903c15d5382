#pragma once

// Where a request's certificates come from: the system store, plus the file
// named by `SSL_CERT_FILE` and the folders named by `SSL_CERT_DIR`
// (colon-separated). The system store is libcurl's hashed certificate
// folder (/etc/ssl/certs on Debian), looked up per certificate; its bundle
// file is never read. A libcurl built without such a folder keeps its own
// default.

#include <curl/curl.h>

#include <string>

namespace tolvane::http::detail {

// Sets the certificate locations of `easy`.
void use_certificate_locations(CURL* easy);

// The certificate locations named in the environment that do not exist, as
// notes ("; SSL_CERT_FILE names ..., which does not exist") to append to a
// failed verification: a typing error there is otherwise silent, as a
// missing location leaves the system store alone. Empty when all exist.
std::string missing_certificate_locations();

}  // namespace tolvane::http::detail
