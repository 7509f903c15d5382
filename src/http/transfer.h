#pragma once

// One request on the wire (libcurl's easy handle on the run's client) and
// its response as it arrives, held to the time limits of
// http/default_client.h: a connection or a silence longer than the stall
// limit, a response later than its deadline, a large body slower than the
// minimum rate. A redirect is a transfer of its own (http/request.h).
//
// What it refuses beyond them: a 101 (a protocol switch never asked for,
// after which the server would only go silent); an answer with two
// different lengths (which one frames it cannot be told); a body that ends
// where the connection closes without the TLS session's close alert
// (http/tls_close.h), which counts as cut. A kept-alive connection that
// holds bytes when the request would go out on it (a close alert, or bytes
// past an earlier answer: http/idle_connections.h) is closed unused.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/certificates.h"
#include "http/client.h"
#include "http/connection_cap.h"
#include "http/default_client.h"
#include "http/http.h"
#include "http/tls_close.h"

namespace tolvane::http::detail {

// The log target of the HTTP client.
inline constexpr const char* HTTP_LOG_TARGET = "tolvane_http::client";

using Clock = std::chrono::steady_clock;

// An unread body (of a redirect, or of a response dropped unread) is read to
// its end, so its connection can be reused, only up to this size.
inline constexpr std::size_t MAX_DRAINED_BODY = 64 * 1024;

// A transport error names the address it is about.
base::Error transport_error_at(const std::string& url, std::string_view text);

class Transfer {
 public:
  // `deadline`: when the whole request (with its redirects) began plus the
  // deadline; for a `large_body` request it bounds the wait for headers
  // only.
  Transfer(std::shared_ptr<Client> client, HttpMethod method, const Uri& uri,
           const std::vector<std::pair<std::string, std::string>>& headers, std::unique_ptr<ByteReader> body,
           const Limits& limits, Clock::time_point deadline, bool large_body);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Waits until the response's headers are in; an error when the transfer
  // ended before.
  base::Status await_headers();
  // Whether `await_headers` would return at once; a transfer past its
  // deadline is given up here.
  bool headers_settled();
  // Whether, besides, the transfer holds its connection no longer than its
  // reader wants: the body is all in, or waits for its reader (paused), or
  // the transfer ended.
  bool body_settled();
  // Up to `out.size()` body bytes; 0 at the end.
  base::Result<std::size_t> read(std::span<char> out);
  // Reads and drops the rest of a small body so the connection can serve
  // the next request; gives up on a large one.
  void drain(std::size_t limit);
  // A wait of the transfer ends, failed, once `interrupted` holds; another
  // thread sets it and wakes the client.
  void watch(std::shared_ptr<std::atomic<bool>> interrupted) { interrupted_ = std::move(interrupted); }
  const std::shared_ptr<std::atomic<bool>>& interruption() const { return interrupted_; }
  const std::shared_ptr<Client>& client() const { return client_; }

  // How the server turned the request away, if it did (http/connection_cap.h).
  std::optional<TurnedAway> turned_away() const;
  // The cap on connections when the transfer began, and the most transfers
  // the client had at its start, its answer or its end.
  std::size_t cap_when_sent() const { return cap_when_sent_; }
  std::size_t crowd() const { return crowd_; }
  // Whether the transfer ended on a connection that broke or was cut
  // before the whole body came.
  bool lost_connection() const;
  // Whether the request was about to go out on a kept-alive connection
  // that held bytes: that connection was closed and nothing was sent; the
  // request goes out again on another one.
  bool met_unclean_connection() const { return unclean_connection_; }
  // The body of a request that was never sent, taken back to send again.
  std::unique_ptr<ByteReader> take_body() { return std::move(body_); }
  // Whether the transfer ended, for good or not.
  bool ended() const { return done_; }
  // Whether it was ever paused, its buffer full while nobody read it.
  bool was_paused() const { return was_paused_; }

  std::uint16_t status() const { return status_; }
  bool headers_done() const { return headers_done_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The address as it may be shown (no credentials).
  const std::string& url() const { return url_; }

  // Called by the client when libcurl is done with the transfer.
  void finished(CURLcode result);

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static int on_prereq(void* self, char* primary_ip, char* local_ip, int primary_port, int local_port);
  static int on_close_socket(void* client, curl_socket_t socket);
  static CURLcode on_tls_context(CURL* easy, void* ssl_ctx, void* self);
  // Notes a header of the answer that frames its body; false when it
  // contradicts an earlier one (`framing_error_` says how).
  bool note_framing(std::string_view name, std::string_view value);
  // Whether the body of the answer ends where its connection closes.
  bool close_delimited() const;
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* self);
  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  base::Error transport_error() const;
  // Drives the client until `ready` holds or a limit is passed (then
  // `limit_error_` is set and the transfer is taken off the wire).
  void wait(const std::function<bool()>& ready);
  std::optional<base::Error> passed_limit(Clock::time_point now) const;
  // Whether the answer's body is the large body asked for: a success.
  bool large_answer() const { return status_ >= 200 && status_ < 300; }
  void give_up(base::Error error);
  // Takes the transfer off the client, once.
  void take_off();
  std::size_t pending() const { return buffer_.size() - buffer_pos_; }
  std::size_t target_room() const { return target_.size() - target_filled_; }

  std::shared_ptr<Client> client_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  // The address as shown in messages; libcurl keeps its own copy of the
  // address it sends, credentials included.
  std::string url_;
  // The proxy the request goes through as shown in messages, or empty.
  std::string proxy_shown_;
  std::unique_ptr<ByteReader> body_;
  std::optional<base::Error> body_error_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  // What could not be opened for want of descriptors: told in place of
  // libcurl's wording of it. Shared with the connections set up for it.
  std::shared_ptr<Unopened> unopened_ = std::make_shared<Unopened>();

  Limits limits_;
  Clock::time_point deadline_;
  bool large_body_;
  // Header bytes of every response block of the transfer (interim ones
  // too).
  std::size_t header_bytes_ = 0;
  bool headers_too_large_ = false;
  // Body bytes received and request body bytes sent.
  std::uint64_t moved_ = 0;
  // The rate window of a large body: time spent waiting for the server and
  // `moved_` when the window began.
  Clock::duration window_waited_{};
  // Time spent waiting for the server since the headers of an answer
  // outside 2xx to a large-body request: an error page (or a redirect's
  // body) is no tarball, however slowly it comes, and is bound by the
  // deadline as metadata is. Time the reader left it paused does not count.
  Clock::duration small_body_waited_{};
  std::uint64_t window_start_ = 0;
  std::optional<base::Error> limit_error_;
  std::shared_ptr<std::atomic<bool>> interrupted_;

  // The connection is made and the request about to go out on it.
  bool connected_ = false;
  // The connection held bytes when the request was about to go out on it.
  bool unclean_connection_ = false;
  bool switched_protocols_ = false;
  // The answer's first Content-Length and whether it is chunked; an answer
  // whose lengths differ fails at once (`framing_error_`).
  std::optional<std::string> content_length_;
  bool chunked_ = false;
  std::optional<base::Error> framing_error_;
  // The end of the TLS session of the connection that answered; a body
  // that ended with the connection, without its close alert, was cut.
  std::shared_ptr<TlsClose> tls_close_;
  bool cut_unannounced_ = false;
  std::size_t cap_when_sent_ = ConnectionCap::NONE;
  std::size_t crowd_ = 0;

  std::uint16_t status_ = 0;
  bool headers_done_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string buffer_;
  std::size_t buffer_pos_ = 0;
  // Where the body goes while a read waits for it.
  std::span<char> target_;
  std::size_t target_filled_ = 0;
  bool on_client_ = false;
  bool paused_ = false;
  bool was_paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace tolvane::http::detail
