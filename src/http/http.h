#pragma once

// The HTTP client layer of the package indexes: a factory starts a request
// from a method and an address, the request collects headers and is sent
// once, and the answer is a response whose body is read as text, as JSON or
// as a stream. The package index only sees these interfaces, so tests can
// give it another factory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "config/url.h"

namespace tolvane::http {

enum class HttpMethod : std::uint8_t { Get = 0, Post = 1, Put = 2 };

// Variant names of the errors of sending a request or reading its body
// (`base::Error::variant`). `Request` and `Http` show their inner error's
// message and causes unchanged; `Basic` is a plain text.
inline constexpr const char* REQUEST_ERROR = "Request";
inline constexpr const char* HTTP_ERROR = "Http";
inline constexpr const char* BASIC_ERROR = "Basic";
// A request of `send_all` left unanswered because another one failed first.
inline constexpr const char* DROPPED_ERROR = "Dropped";
// A large body cut on its way and asked for again whose file changed on the
// server (or that the server could only send whole): what was read of it
// is void, and the reads after this error give the body again from its
// first byte. Whoever reads such a body starts over on it.
inline constexpr const char* RESTARTED_ERROR = "Restarted";

base::Error request_error(base::Error inner);
base::Error http_error(base::Error inner);
base::Error basic_error(std::string text);
// Whether `error` (or one it wraps) says that the body starts over.
bool is_restart(const base::Error& error);
// Whether `error` is that of a request dropped by `send_all`.
bool is_dropped(const base::Error& error);
// The error of a request that `send_all` dropped when `failed` ended the
// others.
base::Error dropped_error(const base::Error& failed);

// The most bytes `into_string` and `into_json` read (decoded bytes).
inline constexpr std::size_t MAX_BUFFERED_BODY = 10 * 1024 * 1024;

// An absolute request address: an http or https URL with a host.
class Uri {
 public:
  // The error is a generic error whose message is the reason ("relative URL
  // without a base", "unsupported scheme `ftp`", ...).
  static base::Result<Uri> parse(std::string_view text);

  // The full URL as sent (without a fragment), with its user name and
  // password if any: only for the HTTP client itself. Never shown:
  // messages, logs and errors take `display()` (which `{}` formatting gives).
  const std::string& href() const { return text_; }
  // The URL as it may be shown: user information replaced by "***".
  const std::string& display() const { return shown_; }
  const std::string& scheme() const { return url_.scheme(); }
  const std::string& host() const { return *url_.host(); }
  // The port, the scheme's default when none is written.
  std::uint16_t port() const;
  // "scheme://host:port": two addresses of the same origin share it.
  std::string origin() const;

  bool operator==(const Uri& other) const { return text_ == other.text_; }

 private:
  explicit Uri(config::Url url);
  config::Url url_;
  std::string text_;
  std::string shown_;
};

// A source of bytes read in pieces.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to `buffer.size()` bytes; 0 only at the end.
  virtual base::Result<std::size_t> read(std::span<char> buffer) = 0;
  // The number of bytes left, when known before reading.
  virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
};

// A file opened for reading, as the body of an upload. Fails with the
// system's I/O error.
base::Result<std::unique_ptr<ByteReader>> open_file_reader(const std::string& path);

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  // The value of the first header of that name (any letter case); none when
  // absent, when the name is no header name, or when the value holds a byte
  // other than a visible ASCII character, a blank or a tab.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  virtual std::uint16_t status() const = 0;
  // The standard reason phrase of the status (never the server's own);
  // none for a code without one.
  virtual std::optional<std::string_view> status_text() const = 0;

  // The body readers below consume it; call one of them at most once.
  // The whole body as UTF-8, at most `MAX_BUFFERED_BODY` bytes.
  virtual base::Result<std::string> into_string() = 0;
  // The body as one JSON value (objects sorted by key; only whitespace may
  // follow), at most `MAX_BUFFERED_BODY` bytes.
  virtual base::Result<nlohmann::json> into_json() = 0;
  // The body as a stream without size limit; errors surface from `read`.
  virtual std::unique_ptr<ByteReader> into_reader() = 0;
  // The same stream received on a thread of its own ahead of its reader
  // (http/read_ahead.h), unless `length` (the body's, when known) is
  // small. Made, read and dropped on one thread.
  virtual std::unique_ptr<ByteReader> into_reader_ahead(std::optional<std::uint64_t> length);
};

// A request on the wire whose response is waited for later.
class PendingResponse {
 public:
  virtual ~PendingResponse() = default;
  // Waits for the response, as `send()` would have given it. Call once.
  virtual base::Result<std::unique_ptr<HttpResponse>> wait() = 0;
};

class HttpRequest {
 public:
  virtual ~HttpRequest() = default;
  // Appends a header; a name given twice is sent twice. Names and values are
  // checked when the request is sent.
  virtual HttpRequest& header(std::string name, std::string value) = 0;
  // "Authorization: Bearer {token}", the token as given (never trimmed).
  virtual HttpRequest& bearer_token(std::string_view token) = 0;
  // Responses of status 400 and above come back as responses instead of
  // `Request` errors.
  virtual HttpRequest& accept_error_status() = 0;
  // The body may be large and take long (a package tarball, a folder
  // archive): instead of an overall deadline it is held to a minimum rate
  // (http/default_client.h).
  virtual HttpRequest& large_body() = 0;
  // Sends a request without a body (GET only).
  virtual base::Result<std::unique_ptr<HttpResponse>> send() = 0;
  // Puts a request without a body (GET only) on the wire, as soon as the
  // client has a connection to spare, and returns: other requests of the
  // client make progress while it waits. This default sends it at once.
  virtual std::unique_ptr<PendingResponse> start();
  // Sends a request whose body is streamed from `body` (POST and PUT only).
  virtual base::Result<std::unique_ptr<HttpResponse>> send_with_body(std::unique_ptr<ByteReader> body) = 0;
};

class HttpClientFactory {
 public:
  virtual ~HttpClientFactory() = default;
  virtual std::unique_ptr<HttpRequest> create_request(HttpMethod method, Uri uri) const = 0;
  // Sends requests without a body (each as its `send()` would), up to
  // `max_in_flight` of them on the wire at once, and returns their results
  // in the order of `requests`. A response's body may still be arriving;
  // reading one lets the others' go on arriving too. The first of the first
  // `required` requests that fails ends the others: those not answered yet
  // are dropped at once and fail with a `DROPPED_ERROR` that names it; the
  // failure of a later one (a question only its asker needs) ends nothing.
  // This default sends one after the other.
  virtual std::vector<base::Result<std::unique_ptr<HttpResponse>>> send_all(
      std::vector<std::unique_ptr<HttpRequest>> requests, std::size_t max_in_flight, std::size_t required) const;
};

// The standard reason phrase of a status code, or none.
std::optional<std::string_view> canonical_reason(std::uint16_t status);

}  // namespace tolvane::http

// "{}" shows an address without its credentials.
template <>
struct fmt::formatter<tolvane::http::Uri> : fmt::formatter<std::string_view> {
  auto format(const tolvane::http::Uri& uri, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(uri.display(), ctx);
  }
};
