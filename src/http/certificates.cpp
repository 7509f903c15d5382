#include "http/certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/descriptor_budget.h"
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

// The slot of an SSL_CTX that holds its share of the transfer's
// `Unopened` (the verify callback has nothing else to reach it by), given
// back with the SSL_CTX.
int unopened_slot() {
  static const int slot = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* share, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<Unopened>*>(share);
      });
  return slot;
}

void note_unopened(Unopened* unopened, std::string what) {
  const int error = base::descriptors_ran_out();
  if (unopened == nullptr || error == 0 || !unopened->what.empty()) return;
  unopened->what = std::move(what);
  unopened->error = error;
}

// A chain whose issuer was not found while the process could open no file:
// the hashed folders' certificates were never read.
int note_unread_issuer(int ok, X509_STORE_CTX* store_ctx) {
  if (ok) return ok;
  const int error = X509_STORE_CTX_get_error(store_ctx);
  if (error != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY && error != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return ok;
  auto* share = static_cast<std::shared_ptr<Unopened>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), unopened_slot()));
  if (share == nullptr) return ok;
  std::string folders;
  if (const char* folder = system_certificate_folder()) folders = base::utf8_lossy(folder);
  for_each_certificate_dir([&folders](const std::string& dir) {
    folders += (folders.empty() ? "" : ", ") + base::utf8_lossy(dir);
  });
  note_unopened(share->get(), "the certificates in " + (folders.empty() ? std::string("the system's store") : folders));
  return ok;
}

// The certificates and revocation lists of the certificate file, read once
// and given to the store of every connection: a run opens several, and a
// bundle of a few hundred certificates takes milliseconds to parse each
// time. A read that failed (the file missing, no descriptor left) is tried
// again by the next connection.
class CertificateFileCache {
 public:
  // Adds what the PEM file `path` holds to `store`; false when it could not
  // be read or holds neither certificate nor list.
  bool add_to(X509_STORE* store, const std::string& path) {
    const std::lock_guard lock(mutex_);
    if (infos_ == nullptr || path != path_) {
      STACK_OF(X509_INFO)* read = read_file(path);
      if (read == nullptr) return false;
      sk_X509_INFO_pop_free(infos_, X509_INFO_free);
      infos_ = read;
      path_ = path;
    }
    for (int i = 0; i < sk_X509_INFO_num(infos_); ++i) {
      const X509_INFO* info = sk_X509_INFO_value(infos_, i);
      if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
      if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
    }
    return true;
  }

 private:
  static STACK_OF(X509_INFO)* read_file(const std::string& path) {
    BIO* in = BIO_new_file(path.c_str(), "r");
    if (in == nullptr) return nullptr;
    // An empty passphrase: an encrypted key in the file is skipped, never
    // asked for on the terminal.
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in, nullptr, nullptr, const_cast<char*>(""));
    BIO_free(in);
    if (infos == nullptr) return nullptr;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      const X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr || info->crl != nullptr) return infos;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return nullptr;
  }

  std::mutex mutex_;
  std::string path_;
  STACK_OF(X509_INFO)* infos_ = nullptr;
};

CertificateFileCache& certificate_file_cache() {
  // Never freed: a connection may still be set up while the process ends.
  static auto* cache = new CertificateFileCache;
  return *cache;
}

}  // namespace

void add_certificate_locations(SSL_CTX* ctx, const std::shared_ptr<Unopened>& unopened) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (auto file = certificate_file(); file && !certificate_file_cache().add_to(store, *file)) {
    note_unopened(unopened.get(), "the certificate file " + base::utf8_lossy(*file));
  }
  for_each_certificate_dir([store](const std::string& dir) { X509_STORE_load_path(store, dir.c_str()); });
  // A missing file or folder leaves the system store; its errors must not
  // surface in the handshake.
  ERR_clear_error();
  // The connection's own share, given back with its SSL_CTX (unopened_slot).
  auto* share = new std::shared_ptr<Unopened>(unopened);
  auto* before = static_cast<std::shared_ptr<Unopened>*>(SSL_CTX_get_ex_data(ctx, unopened_slot()));
  if (SSL_CTX_set_ex_data(ctx, unopened_slot(), share) != 1) {
    delete share;
    return;
  }
  delete before;
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &note_unread_issuer);
}

void use_certificate_locations(CURL* easy) {
  // The system store is the hashed folder, whose certificates are read one
  // by one as a chain needs them: libcurl's default bundle file would be
  // parsed whole (well over a hundred certificates) before the first
  // request of every run.
  if (const char* folder = system_certificate_folder()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CAPATH, folder);
  }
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
