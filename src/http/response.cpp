#include "http/response.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "http/header_checks.h"
#include "jsonread/jsonread.h"
#include "jsonread/value.h"

namespace tolvane::http::detail {

namespace {

class BodyReader final : public ByteReader {
 public:
  BodyReader(std::unique_ptr<Transfer> transfer, Replay replay)
      : transfer_(std::move(transfer)), url_(transfer_->url()), replay_(std::move(replay)) {
    // The declared length bounds an undecoded body: more is refused rather
    // than written on.
    bool encoded = false;
    for (const auto& [key, value] : transfer_->headers()) {
      if (iequals(key, "Content-Encoding") && !iequals(value, "identity")) encoded = true;
    }
    if (!encoded) declared_ = declared_length(transfer_->headers());
    // A request sent again hands its transfers the flag of the body it
    // continues.
    if (const auto& watched = transfer_->interruption()) {
      interrupted_ = watched;
    } else {
      transfer_->watch(interrupted_);
    }
  }
  base::Result<std::size_t> read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    auto n = replayed_ ? replayed_->read(buffer) : transfer_->read(buffer);
    if (!n && !replayed_ && replay_ && transfer_->lost_connection() && !interrupted_->load()) {
      if (read_again()) n = replayed_->read(buffer);
    }
    if (!n) return base::fail(replayed_ ? n.error() : request_error(n.error()));
    received_ += *n;
    if (declared_ && received_ > *declared_) {
      return base::fail(request_error(transport_error_at(
          url_, "the response body is longer than its declared length of " + std::to_string(*declared_) + " bytes")));
    }
    return n;
  }
  void hand_to(std::thread::id thread) override { transfer_->client()->hand_to(thread); }
  void interrupt() override {
    interrupted_->store(true);
    transfer_->client()->wake();
  }

 private:
  static std::optional<std::string> first_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                                 std::string_view name) {
    for (const auto& [key, value] : headers) {
      if (iequals(key, name)) return value;
    }
    return std::nullopt;
  }
  static std::optional<std::uint64_t> declared_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    const auto value = first_header(headers, "Content-Length");
    if (!value) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), v);
    if (ec == std::errc() && end == value->data() + value->size()) return v;
    return std::nullopt;
  }

  // Sends the request again and skips what was read of the body; false
  // when the new answer is not the same or ends before that point.
  bool read_again() {
    Replay replay = std::exchange(replay_, nullptr);
    auto again = replay(interrupted_);
    if (!again || (*again)->status() != transfer_->status()) return false;
    if ((*again)->header("Content-Length") != first_header(transfer_->headers(), "Content-Length")) return false;
    auto body = (*again)->into_reader();
    std::vector<char> skipped(64 * 1024);
    for (std::uint64_t left = received_; left > 0;) {
      auto n = body->read(std::span<char>(skipped.data(), std::min<std::uint64_t>(left, skipped.size())));
      if (!n || *n == 0) return false;
      left -= *n;
    }
    replayed_ = std::move(body);
    return true;
  }

  std::unique_ptr<Transfer> transfer_;
  std::string url_;
  Replay replay_;
  // The body of the request sent again, read from the point the first
  // connection was lost.
  std::unique_ptr<ByteReader> replayed_;
  // Set by another thread; every transfer of the body watches it.
  std::shared_ptr<std::atomic<bool>> interrupted_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::uint64_t> declared_;
  std::uint64_t received_ = 0;
};

class DefaultHttpResponse final : public HttpResponse {
 public:
  DefaultHttpResponse(std::unique_ptr<Transfer> transfer, Replay replay)
      : transfer_(std::move(transfer)), replay_(std::move(replay)) {}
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

  std::unique_ptr<ByteReader> into_reader() override {
    return std::make_unique<BodyReader>(std::move(transfer_), std::move(replay_));
  }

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
  Replay replay_;
};

}  // namespace

std::unique_ptr<HttpResponse> make_response(std::unique_ptr<Transfer> transfer, Replay replay) {
  return std::make_unique<DefaultHttpResponse>(std::move(transfer), std::move(replay));
}

}  // namespace tolvane::http::detail
