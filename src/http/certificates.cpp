#include "http/certificates.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/env.h"
#include "base/utf8.h"

namespace tolvane::http::detail {

namespace {

std::optional<std::string> certificate_file() { return base::env_first_nonempty({"SSL_CERT_FILE"}); }

// Calls `visit` with each folder of SSL_CERT_DIR (colon-separated).
template <typename Visit>
void for_each_certificate_dir(Visit visit) {
  auto dirs = base::env_first_nonempty({"SSL_CERT_DIR"});
  if (!dirs) return;
  std::string_view rest = *dirs;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty()) visit(dir);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The folder of the system's certificates that libcurl was built to use,
// held under their subject hashes; none when libcurl knows only a bundle
// file. Looked up once per run.
const char* system_certificate_folder() {
  static const std::string folder = [] {
    std::string path;
#if LIBCURL_VERSION_NUM >= 0x075400  // CURLINFO_CAPATH: 7.84.0
    if (CURL* easy = curl_easy_init()) {
      char* value = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) path = value;
      curl_easy_cleanup(easy);
    }
#endif
    return path;
  }();
  return folder.empty() ? nullptr : folder.c_str();
}

// Adds the certificates named by SSL_CERT_FILE and SSL_CERT_DIR to those of
// the system store.
CURLcode add_certificate_locations(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (auto file = certificate_file()) X509_STORE_load_file(store, file->c_str());
  for_each_certificate_dir([store](const std::string& dir) { X509_STORE_load_path(store, dir.c_str()); });
  // A missing file or folder leaves the system store; its errors must not
  // surface in the handshake.
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

void use_certificate_locations(CURL* easy) {
  // The system store is the hashed folder, whose certificates are read one
  // by one as a chain needs them: libcurl's default bundle file would be
  // parsed whole (well over a hundred certificates) before the first
  // request of every run.
  if (const char* folder = system_certificate_folder()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CAPATH, folder);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_certificate_locations);
}

std::string missing_certificate_locations() {
  std::string notes;
  if (auto file = certificate_file(); file && !path_exists(*file)) {
    notes += fmt::format("; SSL_CERT_FILE names {}, which does not exist", base::utf8_lossy(*file));
  }
  for_each_certificate_dir([&notes](const std::string& dir) {
    if (!path_exists(dir)) notes += fmt::format("; SSL_CERT_DIR names {}, which does not exist", base::utf8_lossy(dir));
  });
  return notes;
}

}  // namespace tolvane::http::detail
