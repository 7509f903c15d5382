#include "http/transfer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/redact.h"
#include "http/header_checks.h"
#include "http/proxy_env.h"
#include "logging/event.h"

namespace tolvane::http::detail {

namespace {

// Body bytes held for a reader before the transfer is paused.
constexpr std::size_t HIGH_WATER = 1 << 20;
// What libcurl reads from a socket at once.
constexpr long RECEIVE_BUFFER = 128 * 1024;

}  // namespace

base::Error transport_error_at(const std::string& url, std::string_view text) {
  return base::Error::make("Transport", url + ": " + std::string(text));
}

Transfer::Transfer(std::shared_ptr<Client> client, HttpMethod method, const Uri& uri,
                   const std::vector<std::pair<std::string, std::string>>& headers, std::unique_ptr<ByteReader> body,
                   const Limits& limits, Clock::time_point deadline, bool large_body)
    : client_(std::move(client)), easy_(curl_easy_init()), url_(uri.display()), body_(std::move(body)),
      limits_(limits), deadline_(deadline), large_body_(large_body), buffer_(client_->take_buffer()) {
  curl_easy_setopt(easy_, CURLOPT_URL, uri.href().c_str());
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  // A large body (a package tarball, a folder archive) is taken as served:
  // its checksum is of those bytes, and a few compressed bytes must not
  // unfold into any size on disk.
  if (!large_body_) curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
  use_certificate_locations(easy_);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_tls_context);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  // Less than a byte a second over the whole limit is a stalled peer (the
  // handshake and the wait for the answer included); a transfer paused
  // because its reader is busy is not counted as stalled.
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.stall.count()));
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall.count()));

  proxy_shown_ = use_proxy_from_env(easy_, uri.host());

  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  // A body is sent at once instead of waiting for "100 Continue".
  if (body_) header_list_ = curl_slist_append(header_list_, "Expect:");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  // The client learns of every socket closed, so that a later connection
  // on the same number is not taken for one that waited.
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close_socket);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, client_.get());

  if (method == HttpMethod::Put || method == HttpMethod::Post) {
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    const auto length = body_ ? body_->length() : std::nullopt;
    if (method == HttpMethod::Put) {
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE,
                       length ? static_cast<curl_off_t>(*length) : static_cast<curl_off_t>(-1));
    } else {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       length ? static_cast<curl_off_t>(*length) : static_cast<curl_off_t>(-1));
    }
  }
  cap_when_sent_ = client_->connection_cap();
  client_->add(easy_);
  on_client_ = true;
  crowd_ = client_->transfer_count();
}

Transfer::~Transfer() {
  take_off();
  curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
  client_->give_back_buffer(std::move(buffer_));
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  t->header_bytes_ += n;
  if (t->header_bytes_ > MAX_RESPONSE_HEADERS) {
    t->headers_too_large_ = true;
    return 0;  // ends the transfer
  }
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim (1xx) response's headers are dropped.
    t->headers_.clear();
    t->status_ = 0;
    t->content_length_.reset();
    t->chunked_ = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      unsigned code = 0;
      std::size_t i = space + 1;
      for (; i < line.size() && i < space + 4 && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
      t->status_ = static_cast<std::uint16_t>(code);
    }
    t->crowd_ = std::max(t->crowd_, t->client_->transfer_count());
    // No request asks to switch protocols; after an unasked switch libcurl
    // would wait for an answer that never comes.
    if (t->status_ == 101) {
      t->switched_protocols_ = true;
      return 0;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (t->status_ >= 200) {
      t->headers_done_ = true;
      t->window_start_ = t->moved_;
      t->tls_close_ = tls_close_of(t->easy_);
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (!t->note_framing(name, value)) return 0;  // ends the transfer
    t->headers_.emplace_back(std::string(name), std::string(value));
  }
  return n;
}

bool Transfer::note_framing(std::string_view name, std::string_view value) {
  if (base::iequals(name, "Transfer-Encoding")) {
    // The last coding frames the body; only chunked is sent by servers.
    const auto comma = value.rfind(',');
    chunked_ = base::iequals(trim_ows(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
    return true;
  }
  if (!base::iequals(name, "Content-Length")) return true;
  // "Content-Length: 5, 5" is the same length sent twice; any two that
  // differ leave the body's end unknowable, whichever one libcurl took.
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view length = trim_ows(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (!content_length_) {
      content_length_ = std::string(length);
    } else if (*content_length_ != length) {
      framing_error_ = transport_error_at(
          url_, fmt::format("the response declares two different lengths (Content-Length {} and {})", *content_length_,
                            length));
      return false;
    }
  }
  return true;
}

bool Transfer::close_delimited() const {
  if (!headers_done_ || content_length_ || chunked_) return false;
  return status_ != 204 && status_ != 304;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->pending() >= HIGH_WATER) {
    t->paused_ = true;
    t->was_paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  std::size_t n = size * count;
  t->moved_ += n;
  // A reader waiting with an empty buffer gets the bytes straight into its
  // own memory; only what does not fit is held.
  if (t->target_room() > 0) {
    const std::size_t direct = std::min(n, t->target_room());
    std::memcpy(t->target_.data() + t->target_filled_, data, direct);
    t->target_filled_ += direct;
    data += direct;
    n -= direct;
    if (n == 0) return size * count;
  }
  if (t->buffer_pos_ == t->buffer_.size()) {
    t->buffer_.clear();
    t->buffer_pos_ = 0;
  }
  t->buffer_.append(data, n);
  return size * count;
}

int Transfer::on_prereq(void* self, char* peer_address, char*, int peer_port, int local_port) {
  auto* t = static_cast<Transfer*>(self);
  t->connected_ = true;
  const detail::ConnectionEnds ends{local_port, peer_address != nullptr ? peer_address : "", peer_port};
  if (auto earlier = t->client_->idle_connections().reused(ends)) {
    // Ended here, the connection is closed with the unread bytes: libcurl
    // would take them for the start of this request's answer.
    TV_LOG_DEBUG(HTTP_LOG_TARGET,
                 "The connection kept alive after the answer from {} held bytes (a close alert, or bytes past that "
                 "answer's end) when the request to {} was to go out on it: it is closed, and the request goes out "
                 "on another connection",
                 *earlier, t->url_);
    t->unclean_connection_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

CURLcode Transfer::on_tls_context(CURL*, void* ssl_ctx, void* self) {
  auto* t = static_cast<Transfer*>(self);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  add_certificate_locations(ctx, t->unopened_);
  watch_close_alerts(ctx);
  return CURLE_OK;
}

int Transfer::on_close_socket(void* client, curl_socket_t socket) {
  static_cast<Client*>(client)->idle_connections().closed(socket);
  return ::close(socket);
}

void Transfer::finished(CURLcode result) {
  done_ = true;
  result_ = result;
  crowd_ = std::max(crowd_, client_->transfer_count());
  if (result != CURLE_OK) return;
  // libcurl ends such a body at any close of the connection; only the TLS
  // session's close alert says that the server ended it there.
  if (close_delimited() && tls_close_ && !tls_close_->close_notify.load(std::memory_order_relaxed)) {
    cut_unannounced_ = true;
    return;
  }
  // Its connection, when libcurl keeps it, waits for the next request.
  curl_socket_t socket = CURL_SOCKET_BAD;
  long port = 0;
  long peer_port = 0;
  char* peer_address = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD &&
      curl_easy_getinfo(easy_, CURLINFO_LOCAL_PORT, &port) == CURLE_OK && port > 0 &&
      curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &peer_address) == CURLE_OK && peer_address != nullptr &&
      curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &peer_port) == CURLE_OK) {
    client_->idle_connections().idle(socket, {static_cast<int>(port), peer_address, static_cast<int>(peer_port)}, url_);
  }
}

std::optional<TurnedAway> Transfer::turned_away() const {
  if (limit_error_) return std::nullopt;
  if (headers_done_) {
    if (status_ == 503 || status_ == 429) return TurnedAway::Busy;
    return std::nullopt;
  }
  if (!done_) return std::nullopt;
  switch (result_) {
    case CURLE_OPERATION_TIMEDOUT:
      if (!connected_) return TurnedAway::TimedOut;
      return std::nullopt;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return TurnedAway::Busy;
    // Closed before any answer: how some servers turn away a connection
    // past their limit.
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (header_bytes_ == 0) return TurnedAway::Busy;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool Transfer::lost_connection() const {
  if (!done_ || limit_error_) return false;
  return cut_unannounced_ || result_ == CURLE_PARTIAL_FILE || result_ == CURLE_RECV_ERROR || result_ == CURLE_GOT_NOTHING;
}

std::size_t Transfer::on_read(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (!t->body_) return 0;
  auto n = t->body_->read(std::span<char>(data, size * count));
  if (!n) {
    t->body_error_ = n.error();
    return CURL_READFUNC_ABORT;
  }
  t->moved_ += *n;
  return *n;
}

curl_socket_t Transfer::open_socket(void* self, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(self);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && t->unopened_->what.empty()) {
    *t->unopened_ = {"a connection", errno};
  }
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

base::Error Transfer::transport_error() const {
  if (result_ == CURLE_ABORTED_BY_CALLBACK && body_error_) return *body_error_;
  if (framing_error_) return *framing_error_;
  if (cut_unannounced_) {
    return transport_error_at(url_, "the connection closed before the end of the response: the server did not end "
                                    "its TLS session with a close alert (close_notify), so the response may be cut "
                                    "short");
  }
  if (unclean_connection_) return transport_error_at(url_, "a kept-alive connection held bytes: closed unused");
  if (switched_protocols_) {
    return transport_error_at(url_, "the server switched protocols (101 Switching Protocols), which no request asks for");
  }
  // Only a failure to connect or to verify comes of it: a certificate file
  // left unread does not matter when the system's store trusts the server.
  const bool unopened_failed = result_ == CURLE_COULDNT_CONNECT || result_ == CURLE_PEER_FAILED_VERIFICATION ||
                               result_ == CURLE_SSL_CACERT_BADFILE || result_ == CURLE_SSL_CONNECT_ERROR;
  if (unopened_failed && !unopened_->what.empty()) {
    return transport_error_at(url_, fmt::format("could not open {}: {}", unopened_->what,
                                                base::Error::io(unopened_->error).message()));
  }
  // libcurl refuses a single header line of more than 100 KiB as "out of
  // memory": that is a header too large as well.
  if (headers_too_large_ || (result_ == CURLE_OUT_OF_MEMORY && !headers_done_)) {
    return transport_error_at(url_, fmt::format("the response headers are larger than {} bytes", MAX_RESPONSE_HEADERS));
  }
  // The client's own wording may quote an address (of the request or of a
  // proxy) with its credentials.
  std::string text = url_;
  text.append(": ");
  text.append(base::hide_url_credentials(error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(result_)));
  if (!proxy_shown_.empty()) text.append(fmt::format(" (through the proxy {})", proxy_shown_));
  if (result_ == CURLE_PEER_FAILED_VERIFICATION || result_ == CURLE_SSL_CACERT_BADFILE) {
    text.append(missing_certificate_locations());
  }
  return base::Error::make("Transport", std::move(text), "code: " + std::to_string(static_cast<int>(result_)));
}

std::optional<base::Error> Transfer::passed_limit(Clock::time_point now) const {
  const auto incomplete = [this] {
    return transport_error_at(url_, fmt::format("the server was too slow: the response was not complete within {} seconds",
                                                limits_.deadline.count()));
  };
  if (!large_body_) {
    if (now >= deadline_) return incomplete();
    return std::nullopt;
  }
  if (!headers_done_) {
    if (now >= deadline_) {
      return transport_error_at(url_, fmt::format("the server was too slow: no response within {} seconds",
                                                  limits_.deadline.count()));
    }
    return std::nullopt;
  }
  if (!large_answer()) {
    if (small_body_waited_ >= limits_.deadline) return incomplete();
    return std::nullopt;
  }
  if (window_waited_ >= limits_.rate_window) {
    const auto seconds = static_cast<std::uint64_t>(limits_.rate_window.count());
    if (moved_ - window_start_ < limits_.min_body_rate * seconds) {
      return transport_error_at(url_, fmt::format("the server was too slow: less than {} bytes a second over {} seconds",
                                                  limits_.min_body_rate, seconds));
    }
  }
  return std::nullopt;
}

void Transfer::give_up(base::Error error) {
  limit_error_ = std::move(error);
  // Off the wire at once: the connection is closed, not kept for reuse.
  take_off();
  done_ = true;
}

void Transfer::take_off() {
  if (!on_client_) return;
  client_->remove(easy_);
  on_client_ = false;
}

void Transfer::wait(const std::function<bool()>& ready) {
  Clock::time_point last = Clock::now();
  client_->pump([&] {
    if (ready()) return true;
    if (interrupted_ && interrupted_->load(std::memory_order_relaxed)) {
      give_up(transport_error_at(url_, "the read was stopped"));
      return true;
    }
    const Clock::time_point now = Clock::now();
    if (large_body_ && headers_done_) {
      (large_answer() ? window_waited_ : small_body_waited_) += now - last;
      if (auto error = passed_limit(now)) {
        give_up(std::move(*error));
        return true;
      }
      if (window_waited_ >= limits_.rate_window) {
        // Fast enough over this window: the next one starts now.
        window_waited_ = {};
        window_start_ = moved_;
      }
    } else if (auto error = passed_limit(now)) {
      give_up(std::move(*error));
      return true;
    }
    last = now;
    return false;
  });
}

bool Transfer::headers_settled() {
  if (headers_done_ || done_) return true;
  if (auto error = passed_limit(Clock::now())) {
    give_up(std::move(*error));
    return true;
  }
  return false;
}

bool Transfer::body_settled() {
  if (!headers_settled()) return false;
  if (done_ || paused_) return true;
  if (auto error = passed_limit(Clock::now())) {
    give_up(std::move(*error));
    return true;
  }
  return false;
}

base::Status Transfer::await_headers() {
  wait([this] { return headers_done_ || done_; });
  if (limit_error_) return base::fail(*limit_error_);
  if (headers_done_) return {};
  if (!done_) return base::fail(base::Error::make("Transport", "The HTTP client stopped working"));
  if (result_ != CURLE_OK) return base::fail(transport_error());
  return base::fail(transport_error_at(url_, "the server closed the connection without a complete response"));
}

base::Result<std::size_t> Transfer::read(std::span<char> out) {
  if (limit_error_) return base::fail(*limit_error_);
  if (pending() == 0 && !done_ && !out.empty()) {
    target_ = out;
    target_filled_ = 0;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    wait([this] { return target_filled_ > 0 || pending() > 0 || done_; });
    target_ = {};
    if (limit_error_) return base::fail(*limit_error_);
    if (const std::size_t n = std::exchange(target_filled_, 0); n > 0) return n;
    if (pending() == 0 && !done_) return base::fail(base::Error::make("Transport", "The HTTP client stopped working"));
  }
  if (pending() > 0) {
    const std::size_t n = std::min(out.size(), pending());
    std::memcpy(out.data(), buffer_.data() + buffer_pos_, n);
    buffer_pos_ += n;
    return n;
  }
  if (result_ != CURLE_OK || cut_unannounced_) return base::fail(transport_error());
  return 0;
}

void Transfer::drain(std::size_t limit) {
  char sink[16384];
  std::size_t total = 0;
  while (total <= limit) {
    auto n = read(sink);
    if (!n || *n == 0) return;
    total += *n;
  }
}

}  // namespace tolvane::http::detail
