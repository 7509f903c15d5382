/*
 * Records on each TLS session whether the peer's close_notify alert arrived. The callback set on
 * the context and the lookup by curl handle reach the same shared flag through the session's slot,
 * whichever comes first creating it.
 */
#include "http/tls_close.h"

#include <openssl/ssl.h>

namespace tolvane::http::detail {

namespace {

// The slot of an SSL session that holds its `TlsClose`, given back with the
// session.
int close_slot() {
  // Registered once, since every session must use the same index. Freeing a session drops only its
  // own reference; other holders keep the flag readable.
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                               [](void*, void* held, CRYPTO_EX_DATA*, int, long, void*) {
                                                 delete static_cast<std::shared_ptr<TlsClose>*>(held);
                                               });
  return slot;
}

std::shared_ptr<TlsClose> close_of(SSL* ssl) {
  auto* held = static_cast<std::shared_ptr<TlsClose>*>(SSL_get_ex_data(ssl, close_slot()));
  if (held != nullptr) return *held;
  auto* made = new std::shared_ptr<TlsClose>(std::make_shared<TlsClose>());
  // If the slot can't be set, the session won't free the holder, so it is deleted here.
  if (SSL_set_ex_data(ssl, close_slot(), made) != 1) {
    auto close = std::move(*made);
    delete made;
    return close;
  }
  return *made;
}

// The low byte of `alert` is the description, the next its level: a warning close_notify is
// 0x0100, and masking leaves 0.
void on_tls_event(const SSL* ssl, int where, int alert) {
  // An alert read, not one sent (SSL_CB_WRITE_ALERT shares SSL_CB_ALERT).
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (alert & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
  close_of(const_cast<SSL*>(ssl))->close_notify.store(true, std::memory_order_relaxed);
}

}  // namespace

void watch_close_alerts(SSL_CTX* ctx) { SSL_CTX_set_info_callback(ctx, &on_tls_event); }

// Null without an OpenSSL session on the handle; the backend check must precede the cast.
std::shared_ptr<TlsClose> tls_close_of(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr) return nullptr;
  if (info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) return nullptr;
  return close_of(static_cast<SSL*>(info->internals));
}

}  // namespace tolvane::http::detail
