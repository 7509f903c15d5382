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
  void hand_to(std::thread::id thread) override { transfer_->hand_to(thread); }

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

}  // namespace

std::unique_ptr<HttpResponse> make_response(std::unique_ptr<Transfer> transfer) {
  return std::make_unique<DefaultHttpResponse>(std::move(transfer));
}

}  // namespace tolvane::http::detail
