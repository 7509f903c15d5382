#include "http/default_client.h"
#include "http/part.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/env.h"
#include "base/interrupt.h"
#include "base/redact.h"
#include "base/utf8.h"
#include "jsonread/jsonread.h"
#include "jsonread/value.h"

namespace tolvane::http {
namespace {

// Body bytes held for a reader before the transfer is paused.
constexpr std::size_t HIGH_WATER = 1 << 20;
// What libcurl reads from a socket at once.
constexpr long RECEIVE_BUFFER = 128 * 1024;
// An unread body (of a redirect, or of a response dropped unread) is read to
// its end, so its connection can be reused, only up to this size.
constexpr std::size_t MAX_DRAINED_BODY = 64 * 1024;

using Clock = std::chrono::steady_clock;

// A transport error names the address it is about.
base::Error transport_error_at(const std::string& url, std::string_view text) {
  return base::Error::make("Transport", url + ": " + std::string(text));
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// A value libcurl would put on the wire as it stands: control bytes (CR and
// LF above all) would split it into further headers.
bool is_sendable_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

bool is_readable_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c <= 0x7E) || c == '\t';
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x | 0x20 : x) == (y >= 'A' && y <= 'Z' ? y | 0x20 : y);
         });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = base::env_raw(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether NO_PROXY exempts the host by the rules libcurl applies to names
// and single addresses: "*" exempts every host, an entry its own host and
// the names below it (a leading dot aside). Only the wording of errors
// depends on it; libcurl decides where a request goes.
bool exempt_from_proxy(std::string_view host, std::string_view no_proxy) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string name = lowercase(host);
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    std::string_view entry = no_proxy.substr(0, comma);
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string wanted = lowercase(entry);
    if (name == wanted || (name.size() > wanted.size() && name.ends_with("." + wanted))) return true;
  }
  return false;
}

// A proxy as errors show it. libcurl reads one written without "scheme://"
// as an http:// address, so whatever stands before its last "@" is user
// information, which free text would not show as an address.
std::string shown_proxy(std::string_view proxy) {
  const std::size_t separator = proxy.find("://");
  const bool has_scheme = separator != std::string_view::npos && separator > 0 &&
                          std::ranges::all_of(proxy.substr(0, separator), [](char c) {
                            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   c == '+' || c == '-' || c == '.';
                          });
  if (has_scheme) return base::hide_url_credentials(proxy);
  const std::size_t at = proxy.rfind('@');
  return at == std::string_view::npos ? std::string(proxy) : "***" + std::string(proxy.substr(at));
}

// Calls `visit` with each folder of SSL_CERT_DIR (colon-separated).
template <typename Visit>
void for_each_certificate_dir(Visit visit) {
  auto dirs = first_env({"SSL_CERT_DIR"});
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

// The certificate locations named in the environment that do not exist: a
// failed verification may come from a typing error there, which is
// otherwise silent (a missing location leaves the system store alone).
std::string missing_certificate_locations() {
  std::string notes;
  if (auto file = first_env({"SSL_CERT_FILE"}); file && !path_exists(*file)) {
    notes += fmt::format("; SSL_CERT_FILE names {}, which does not exist", base::utf8_lossy(*file));
  }
  for_each_certificate_dir([&notes](const std::string& dir) {
    if (!path_exists(dir)) notes += fmt::format("; SSL_CERT_DIR names {}, which does not exist", base::utf8_lossy(dir));
  });
  return notes;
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
  if (auto file = first_env({"SSL_CERT_FILE"})) X509_STORE_load_file(store, file->c_str());
  for_each_certificate_dir([store](const std::string& dir) { X509_STORE_load_path(store, dir.c_str()); });
  // A missing file or folder leaves the system store; its errors must not
  // surface in the handshake.
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

namespace detail {

class Transfer;

// One libcurl multi handle: its connection cache is what requests of one
// factory share.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client() : multi_(curl_multi_init()) {}
  ~Client() { curl_multi_cleanup(multi_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  CURLM* multi() const { return multi_; }
  // A body buffer whose memory outlives its transfer: allocating (and
  // faulting in) a fresh one per request costs more than the request.
  std::string take_buffer() { return std::exchange(spare_buffer_, std::string()); }
  void give_back_buffer(std::string buffer) {
    buffer.clear();
    if (buffer.capacity() > spare_buffer_.capacity()) spare_buffer_ = std::move(buffer);
  }
  // Drives every transfer of the client until `ready` holds.
  void pump(const std::function<bool()>& ready);

 private:
  CURLM* multi_;
  std::string spare_buffer_;
};

// One request on the wire and its response as it arrives.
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
  // Up to `out.size()` body bytes; 0 at the end.
  base::Result<std::size_t> read(std::span<char> out);
  // Reads and drops the rest of a small body so the connection can serve
  // the next request; gives up on a large one.
  void drain(std::size_t limit);

  std::uint16_t status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The address as it may be shown (no credentials).
  const std::string& url() const { return url_; }

  void finished(CURLcode result) {
    done_ = true;
    result_ = result;
  }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* self);
  base::Error transport_error() const;
  // Drives the client until `ready` holds or a limit is passed (then
  // `limit_error_` is set and the transfer is taken off the wire).
  void wait(const std::function<bool()>& ready);
  std::optional<base::Error> passed_limit(Clock::time_point now) const;
  void give_up(base::Error error);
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
  std::uint64_t window_start_ = 0;
  std::optional<base::Error> limit_error_;

  std::uint16_t status_ = 0;
  bool headers_done_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string buffer_;
  std::size_t buffer_pos_ = 0;
  // Where the body goes while a read waits for it.
  std::span<char> target_;
  std::size_t target_filled_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

void Client::pump(const std::function<bool()>& ready) {
  while (!ready()) {
    // A termination request leaves the transfer unfinished: the caller
    // fails it and the run unwinds.
    if (base::interrupted_signal() != 0) return;
    int running = 0;
    const CURLMcode code = curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &transfer);
      if (transfer != nullptr) transfer->finished(msg->data.result);
    }
    if (ready()) return;
    if (code != CURLM_OK) return;  // the caller sees its transfer unfinished
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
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
  // The system store is the hashed folder, whose certificates are read one
  // by one as a chain needs them: libcurl's default bundle file would be
  // parsed whole (well over a hundred certificates) before the first
  // request of every run.
  if (const char* folder = system_certificate_folder()) {
    curl_easy_setopt(easy_, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy_, CURLOPT_CAPATH, folder);
  }
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &add_certificate_locations);
  // Less than a byte a second over the whole limit is a stalled peer (the
  // handshake and the wait for the answer included); a transfer paused
  // because its reader is busy is not counted as stalled.
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.stall.count()));
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall.count()));

  // Proxy settings come from the environment only, in one fixed order.
  const auto proxy = first_env({"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
  curl_easy_setopt(easy_, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  if (proxy) {
    const auto no_proxy = first_env({"NO_PROXY", "no_proxy"});
    if (no_proxy) curl_easy_setopt(easy_, CURLOPT_NOPROXY, no_proxy->c_str());
    if (!no_proxy || !exempt_from_proxy(uri.host(), *no_proxy)) proxy_shown_ = shown_proxy(*proxy);
  }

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
  curl_multi_add_handle(client_->multi(), easy_);
}

Transfer::~Transfer() {
  curl_multi_remove_handle(client_->multi(), easy_);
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
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      unsigned code = 0;
      std::size_t i = space + 1;
      for (; i < line.size() && i < space + 4 && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
      t->status_ = static_cast<std::uint16_t>(code);
    }
  } else if (line == "\r\n" || line == "\n") {
    if (t->status_ >= 200) {
      t->headers_done_ = true;
      t->window_start_ = t->moved_;
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers_.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  }
  return n;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->pending() >= HIGH_WATER) {
    t->paused_ = true;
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

base::Error Transfer::transport_error() const {
  if (result_ == CURLE_ABORTED_BY_CALLBACK && body_error_) return *body_error_;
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
  if (!large_body_ && now >= deadline_) {
    return transport_error_at(url_, fmt::format("the server was too slow: the response was not complete within {} seconds",
                                                limits_.deadline.count()));
  }
  if (large_body_ && !headers_done_ && now >= deadline_) {
    return transport_error_at(url_, fmt::format("the server was too slow: no response within {} seconds",
                                                limits_.deadline.count()));
  }
  if (large_body_ && headers_done_ && window_waited_ >= limits_.rate_window) {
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
  curl_multi_remove_handle(client_->multi(), easy_);
  done_ = true;
}

void Transfer::wait(const std::function<bool()>& ready) {
  Clock::time_point last = Clock::now();
  client_->pump([&] {
    if (ready()) return true;
    const Clock::time_point now = Clock::now();
    if (large_body_ && headers_done_) {
      window_waited_ += now - last;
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
  if (result_ != CURLE_OK) return base::fail(transport_error());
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

}  // namespace detail

namespace {

using detail::Client;
using detail::Transfer;

class DefaultHttpResponse;

class BodyReader final : public ByteReader {
 public:
  explicit BodyReader(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {
    // The declared length bounds an undecoded body: more is refused rather
    // than written on.
    bool encoded = false;
    std::optional<std::uint64_t> length;
    for (const auto& [key, value] : transfer_->headers()) {
      if (iequals(key, "Content-Encoding") && !iequals(value, "identity")) encoded = true;
      if (iequals(key, "Content-Length")) {
        std::uint64_t v = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec == std::errc() && end == value.data() + value.size()) length = v;
      }
    }
    if (!encoded) declared_ = length;
  }
  base::Result<std::size_t> read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    auto n = transfer_->read(buffer);
    if (!n) return base::fail(request_error(n.error()));
    received_ += *n;
    if (declared_ && received_ > *declared_) {
      return base::fail(request_error(transport_error_at(
          transfer_->url(), "the response body is longer than its declared length of " +
                                std::to_string(*declared_) + " bytes")));
    }
    return n;
  }

 private:
  std::unique_ptr<Transfer> transfer_;
  std::optional<std::uint64_t> declared_;
  std::uint64_t received_ = 0;
};

class DefaultHttpResponse final : public HttpResponse {
 public:
  explicit DefaultHttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  // A small unread body (an error page) is read away so that its connection
  // serves the next request; a large one closes the connection.
  ~DefaultHttpResponse() override {
    if (transfer_) transfer_->drain(MAX_DRAINED_BODY);
  }
  DefaultHttpResponse(const DefaultHttpResponse&) = delete;
  DefaultHttpResponse& operator=(const DefaultHttpResponse&) = delete;

  std::optional<std::string> header(std::string_view name) const override {
    if (!is_token(name)) return std::nullopt;
    for (const auto& [key, value] : transfer_->headers()) {
      if (iequals(key, name)) {
        if (!is_readable_value(value)) return std::nullopt;
        return value;
      }
    }
    return std::nullopt;
  }

  std::uint16_t status() const override { return transfer_->status(); }

  std::optional<std::string_view> status_text() const override { return canonical_reason(transfer_->status()); }

  base::Result<std::string> into_string() override {
    auto body = read_capped();
    if (!body) return base::fail(body.error());
    if (!base::is_valid_utf8(*body)) {
      return base::fail(request_error(transport_error_at(transfer_->url(), "the response body is not valid UTF-8")));
    }
    return body;
  }

  base::Result<nlohmann::json> into_json() override {
    auto body = read_capped();
    if (!body) return base::fail(body.error());
    jsonread::Reader reader(*body);
    auto value = jsonread::read_value(reader);
    if (value) {
      if (auto end = reader.end(); !end) value = jsonread::fail(end.error());
    }
    if (!value) return base::fail(request_error(value.error().to_error()));
    return std::move(*value);
  }

  std::unique_ptr<ByteReader> into_reader() override { return std::make_unique<BodyReader>(std::move(transfer_)); }

 private:
  base::Result<std::string> read_capped() {
    std::string body;
    char chunk[65536];
    for (;;) {
      auto n = transfer_->read(chunk);
      if (!n) return base::fail(request_error(n.error()));
      if (*n == 0) return body;
      if (body.size() + *n > MAX_BUFFERED_BODY) {
        return base::fail(request_error(transport_error_at(
            transfer_->url(), "the response body is larger than " + std::to_string(MAX_BUFFERED_BODY) + " bytes")));
      }
      body.append(chunk, *n);
    }
  }

  std::unique_ptr<Transfer> transfer_;
};

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute address of a Location header value, resolved against the
// address that answered.
base::Result<Uri> resolve_location(const std::string& base, const std::string& location) {
  CURLU* url = curl_url();
  std::string resolved;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
      resolved = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(url);
  if (resolved.empty()) return base::fail("The redirect target is not a valid address");
  auto uri = Uri::parse(resolved);
  if (!uri) return base::fail(base::Error::context("The redirect target is not a valid address", uri.error()));
  return uri;
}

class DefaultHttpRequest final : public HttpRequest {
 public:
  DefaultHttpRequest(std::shared_ptr<Client> client, HttpMethod method, Uri uri, const Limits& limits)
      : client_(std::move(client)), method_(method), uri_(std::move(uri)), limits_(limits) {}

  HttpRequest& header(std::string name, std::string value) override {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  HttpRequest& bearer_token(std::string_view token) override {
    headers_.emplace_back("Authorization", "Bearer " + std::string(token));
    return *this;
  }

  HttpRequest& accept_error_status() override {
    accept_error_status_ = true;
    return *this;
  }

  HttpRequest& large_body() override {
    large_body_ = true;
    return *this;
  }

  base::Result<std::unique_ptr<HttpResponse>> send() override {
    if (method_ == HttpMethod::Post) return base::fail(basic_error("Sending POST request without body"));
    if (method_ == HttpMethod::Put) return base::fail(basic_error("Sending PUT request without body"));
    return perform(nullptr);
  }

  base::Result<std::unique_ptr<HttpResponse>> send_with_body(std::unique_ptr<ByteReader> body) override {
    if (method_ == HttpMethod::Get) return base::fail(basic_error("Sending body with GET request"));
    return perform(std::move(body));
  }

  std::unique_ptr<PendingResponse> start() override;

  // Stepwise: `begin`, then `after_headers` each time the transfer's headers
  // are in, until it gives the result (`send_all` runs several requests so).
  base::Result<std::unique_ptr<HttpResponse>> perform(std::unique_ptr<ByteReader> body) {
    if (auto ok = begin(std::move(body)); !ok) return base::fail(ok.error());
    for (;;) {
      base::Status headers = transfer_->await_headers();
      if (auto result = after_headers(std::move(headers))) return std::move(*result);
    }
  }

  // Puts the request on the wire (the first of its transfers).
  base::Status begin(std::unique_ptr<ByteReader> body) {
    if (auto ok = check_headers(); !ok) return base::fail(ok.error());
    global_init();
    origin_ = uri_.origin();
    current_ = uri_;
    deadline_ = Clock::now() + limits_.deadline;
    return start_transfer(std::move(body));
  }

  // The response once the current transfer's headers are in (`headers` is
  // what `await_headers` gave): the request's result, or none when a
  // redirect put the next transfer on the wire.
  std::optional<base::Result<std::unique_ptr<HttpResponse>>> after_headers(base::Status headers) {
    if (!headers) return base::fail(request_error(headers.error()));
    const std::uint16_t status = transfer_->status();

    if (method_ == HttpMethod::Get && is_redirect(status)) {
      std::optional<std::string> location;
      for (const auto& [key, value] : transfer_->headers()) {
        if (iequals(key, "Location")) {
          location = value;
          break;
        }
      }
      if (location) {
        if (redirects_ == MAX_REDIRECTS) {
          return base::fail(request_error(base::Error::make(
              "TooManyRedirects", "Too many redirects: more than " + std::to_string(MAX_REDIRECTS))));
        }
        auto next = resolve_location(current_.href(), *location);
        if (!next) return base::fail(request_error(next.error()));
        if (next->scheme() != "https" && !(uri_.scheme() == "http" && next->scheme() == "http")) {
          return base::fail(request_error(base::Error::make(
              "InsecureRedirect", "Refused a redirect from an HTTPS address to " + next->display())));
        }
        if (next->origin() != origin_) left_origin_ = true;
        transfer_->drain(MAX_DRAINED_BODY);
        transfer_.reset();
        current_ = std::move(*next);
        ++redirects_;
        if (auto ok = start_transfer(nullptr); !ok) return base::fail(ok.error());
        return std::nullopt;
      }
    }

    if (large_body_) {
      for (const auto& [key, value] : transfer_->headers()) {
        if (iequals(key, "Content-Encoding") && !iequals(value, "identity")) {
          transfer_->drain(MAX_DRAINED_BODY);
          return base::fail(request_error(base::Error::make(
              "UnrequestedEncoding", current_.display() + ": the answer has the content encoding `" +
                                         base::hide_url_credentials(value) + "`, which was not asked for")));
        }
      }
    }

    if (status >= 400 && !accept_error_status_) {
      transfer_->drain(MAX_DRAINED_BODY);
      return base::fail(request_error(base::Error::make(
          "Status", current_.display() + ": status code " + std::to_string(status), "code: " + std::to_string(status))));
    }
    return std::unique_ptr<HttpResponse>(std::make_unique<DefaultHttpResponse>(std::move(transfer_)));
  }

  Transfer& transfer() { return *transfer_; }
  HttpMethod method() const { return method_; }

 private:
  base::Status check_headers() const {
    for (const auto& [name, value] : headers_) {
      // The value is never shown: it may be a token.
      if (!is_token(name)) return base::fail(request_error(base::Error::make("InvalidHeader", "Invalid HTTP header name")));
      if (!is_sendable_value(value)) {
        return base::fail(request_error(base::Error::make(
            "InvalidHeader", "Invalid value of the HTTP header `" + name + "`: it holds a control character")));
      }
    }
    return {};
  }

  // Puts the next transfer of the request on the wire, with its headers;
  // an error (a request error) when they must not go to that address.
  base::Status start_transfer(std::unique_ptr<ByteReader> body) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : headers_) {
      // Credentials stay with the origin they were given for.
      if (left_origin_ && iequals(h.first, "Authorization")) continue;
      // Nor do they ever travel in clear.
      if (current_.scheme() == "http" && iequals(h.first, "Authorization")) {
        return base::fail(request_error(base::Error::make(
            "InsecureCredentials", "Refused to send credentials over plain HTTP to " + current_.display())));
      }
      headers.push_back(h);
    }
    transfer_ = std::make_unique<Transfer>(client_, method_, current_, headers, std::move(body), limits_, deadline_,
                                           large_body_);
    return {};
  }

  std::shared_ptr<Client> client_;
  HttpMethod method_;
  Uri uri_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool accept_error_status_ = false;
  bool large_body_ = false;
  Limits limits_;
  // The request on the wire: its current address and transfer, and where
  // its redirects have led.
  std::string origin_;
  Uri current_ = uri_;
  Clock::time_point deadline_;
  int redirects_ = 0;
  bool left_origin_ = false;
  std::unique_ptr<Transfer> transfer_;
};

// A request of the default client on the wire: redirects are followed
// while it is waited for.
class StartedRequest final : public PendingResponse {
 public:
  StartedRequest(std::unique_ptr<DefaultHttpRequest> request, base::Status started)
      : request_(std::move(request)), started_(std::move(started)) {}

  base::Result<std::unique_ptr<HttpResponse>> wait() override {
    if (!started_) return base::fail(started_.error());
    for (;;) {
      if (auto result = request_->after_headers(request_->transfer().await_headers())) return std::move(*result);
    }
  }

 private:
  std::unique_ptr<DefaultHttpRequest> request_;
  base::Status started_;
};

std::unique_ptr<PendingResponse> DefaultHttpRequest::start() {
  if (method_ != HttpMethod::Get) return HttpRequest::start();
  // The request itself stays as it was: a caller may still send it.
  auto request = std::make_unique<DefaultHttpRequest>(client_, method_, uri_, limits_);
  request->headers_ = headers_;
  request->accept_error_status_ = accept_error_status_;
  request->large_body_ = large_body_;
  base::Status started = request->begin(nullptr);
  return std::make_unique<StartedRequest>(std::move(request), std::move(started));
}

}  // namespace

namespace {

// The run's one client. Never destroyed: connections still open at exit are
// closed by the system, and nothing runs after the TLS library's own
// clean-up.
std::shared_ptr<Client> run_client() {
  static auto* client = new std::shared_ptr<Client>([] {
    global_init();
    return std::make_shared<Client>();
  }());
  return *client;
}

}  // namespace

namespace {

// The factory over the run's one client.
class CurlClientFactory final : public HttpClientFactory {
 public:
  explicit CurlClientFactory(Limits limits) : client_(run_client()), limits_(limits) {}
  std::unique_ptr<HttpRequest> create_request(HttpMethod method, Uri uri) const override {
    return std::make_unique<DefaultHttpRequest>(client_, method, std::move(uri), limits_);
  }
  // The requests share the run's client: each opens a connection of its
  // own only while the others' are busy (HTTP/1.1, no pipelining).
  std::vector<base::Result<std::unique_ptr<HttpResponse>>> send_all(std::vector<std::unique_ptr<HttpRequest>> requests,
                                                                    std::size_t max_in_flight) const override;

 private:
  std::shared_ptr<Client> client_;
  Limits limits_;
};

}  // namespace

std::unique_ptr<HttpClientFactory> impl::make_client_factory(const Limits& limits) {
  return std::make_unique<CurlClientFactory>(limits);
}

std::vector<base::Result<std::unique_ptr<HttpResponse>>> CurlClientFactory::send_all(
    std::vector<std::unique_ptr<HttpRequest>> requests, std::size_t max_in_flight) const {
  std::vector<base::Result<std::unique_ptr<HttpResponse>>> results(requests.size());
  std::vector<std::size_t> active;
  std::size_t next = 0;
  max_in_flight = std::max<std::size_t>(max_in_flight, 1);
  auto finish = [&](std::size_t i, base::Result<std::unique_ptr<HttpResponse>> result) {
    results[i] = std::move(result);
    requests[i].reset();
  };
  while (next < requests.size() || !active.empty()) {
    while (active.size() < max_in_flight && next < requests.size()) {
      const std::size_t i = next++;
      auto* request = dynamic_cast<DefaultHttpRequest*>(requests[i].get());
      // A request of another client, or one that must carry a body, is
      // sent on its own, as its `send()` does.
      if (request == nullptr || request->method() != HttpMethod::Get) {
        finish(i, requests[i]->send());
        continue;
      }
      if (auto started = request->begin(nullptr); !started) {
        finish(i, base::fail(started.error()));
        continue;
      }
      active.push_back(i);
    }
    if (active.empty()) continue;
    auto request_at = [&](std::size_t i) -> DefaultHttpRequest& {
      return static_cast<DefaultHttpRequest&>(*requests[i]);
    };
    client_->pump([&] {
      return std::any_of(active.begin(), active.end(), [&](std::size_t i) {
        return request_at(i).transfer().headers_settled();
      });
    });
    bool advanced = false;
    for (auto it = active.begin(); it != active.end();) {
      DefaultHttpRequest& request = request_at(*it);
      if (!request.transfer().headers_settled()) {
        ++it;
        continue;
      }
      advanced = true;
      if (auto result = request.after_headers(request.transfer().await_headers())) {
        finish(*it, std::move(*result));
        it = active.erase(it);
      } else {
        ++it;
      }
    }
    // The client stopped driving the transfers (a termination request, a
    // failure of its own): the first one waits as a lone request would.
    if (!advanced) {
      const std::size_t i = active.front();
      DefaultHttpRequest& request = request_at(i);
      if (auto result = request.after_headers(request.transfer().await_headers())) {
        finish(i, std::move(*result));
        active.erase(active.begin());
      }
    }
  }
  return results;
}

}  // namespace tolvane::http
