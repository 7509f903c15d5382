#include "http/response.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/interrupt.h"
#include "base/utf8.h"
#include "http/header_checks.h"
#include "http/read_ahead.h"
#include "logging/event.h"
#include "jsonread/jsonread.h"
#include "jsonread/value.h"

namespace tolvane::http::detail {

namespace {

std::optional<std::string> first_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (base::iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The length of the body as sent, when the answer declares one and the body
// is not encoded (then the declared length is that of the encoded bytes).
std::optional<std::uint64_t> declared_length(const std::vector<std::pair<std::string, std::string>>& headers) {
  if (auto encoding = first_header(headers, "Content-Encoding"); encoding && !base::iequals(*encoding, "identity")) {
    return std::nullopt;
  }
  const auto value = first_header(headers, "Content-Length");
  return value ? parse_decimal(*value) : std::nullopt;
}

// What tells one version of the file from another: a strong ETag, else the
// Last-Modified date. A weak ETag cannot ask for a range (If-Range).
struct Validator {
  std::string name;
  std::string value;
  bool operator==(const Validator&) const = default;
};

std::optional<Validator> validator_of(const std::vector<std::pair<std::string, std::string>>& headers) {
  if (auto etag = first_header(headers, "ETag"); etag && !etag->empty() && !etag->starts_with("W/")) {
    return Validator{"ETag", std::move(*etag)};
  }
  if (auto modified = first_header(headers, "Last-Modified"); modified && !modified->empty()) {
    return Validator{"Last-Modified", std::move(*modified)};
  }
  return std::nullopt;
}

// "bytes FIRST-LAST/TOTAL", TOTAL "*" when unknown.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = parse_decimal(text.substr(0, dash));
  auto last = parse_decimal(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view total = text.substr(slash + 1);
  if (total != "*") {
    range.total = parse_decimal(total);
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

class BodyReader final : public ByteReader {
 public:
  BodyReader(std::unique_ptr<Transfer> transfer, Resume resume)
      : transfer_(std::move(transfer)),
        client_(transfer_->client()),
        url_(transfer_->url()),
        resume_(std::move(resume)),
        total_(declared_length(transfer_->headers())),
        validator_(validator_of(transfer_->headers())) {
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
    for (;;) {
      const bool skipping = skip_ > 0;
      auto n = transfer_->read(skipping ? skip_buffer() : buffer);
      if (n && *n > 0) {
        if (!skipping) return took(*n);
        skip_ -= *n;
        continue;
      }
      if (n && !skipping && !ended_short()) return 0;
      base::Error cut = n ? ended_short_error(skipping) : std::move(n.error());
      const bool resumable = resume_ && (n || transfer_->lost_connection()) && !interrupted_->load();
      if (!resumable) return base::fail(request_error(std::move(cut)));
      if (auto next = after_cut(std::move(cut)); !next) return base::fail(next.error());
    }
  }

  // The client goes with the thread that reads (http/read_ahead.h).
  void hand_to(std::thread::id thread) { client_->hand_to(thread); }
  void interrupt() {
    interrupted_->store(true);
    client_->wake();
  }

 private:
  // `n` more bytes handed to the reader.
  base::Result<std::size_t> took(std::size_t n) {
    position_ += n;
    // libcurl stops at the length an answer declares; what goes on past it
    // came some other way (chunks beside a length, a range resumed).
    if (total_ && position_ > *total_) {
      return base::fail(request_error(transport_error_at(
          url_, "the response body is longer than its declared length of " + std::to_string(*total_) + " bytes")));
    }
    if (position_ > furthest_) {
      furthest_ = position_;
      fruitless_ = 0;
      streak_cut_.reset();
    }
    return n;
  }

  // Whether the transfer ended before the body's declared end: a range
  // resumed that the server sent only part of.
  bool ended_short() const { return resume_ && total_ && position_ < *total_; }

  base::Error ended_short_error(bool skipping) const {
    if (skipping) {
      return transport_error_at(url_, fmt::format("the body sent again ended before byte {}, where it had been cut",
                                                  position_));
    }
    return transport_error_at(url_, fmt::format("the body ended after {} of its {} bytes", position_, *total_));
  }

  std::span<char> skip_buffer() {
    if (skipped_.empty()) skipped_.resize(64 * 1024);
    return std::span<char>(skipped_).first(static_cast<std::size_t>(std::min<std::uint64_t>(skip_, skipped_.size())));
  }

  // The body was cut at `position_`: asks for the rest until an answer
  // goes on from there. An error when the attempts are spent (the cut that
  // began them) or when the body starts over (`RESTARTED_ERROR`: the next
  // read gives its first byte).
  base::Status after_cut(base::Error cut) {
    if (!streak_cut_) streak_cut_ = cut;
    for (;;) {
      if (fruitless_ >= MAX_FRUITLESS_RESUMES) return base::fail(request_error(*streak_cut_));
      if (interrupted_->load() || base::interrupted_signal() != 0) return base::fail(request_error(cut));
      ++fruitless_;
      std::vector<std::pair<std::string, std::string>> headers{{"Range", fmt::format("bytes={}-", position_)}};
      if (validator_) headers.emplace_back("If-Range", validator_->value);
      TV_LOG_DEBUG(HTTP_LOG_TARGET, "{} bytes of {} came before a cut ({}): asking for the rest, attempt {} of {}",
                   position_, url_, cut.message(), fruitless_, MAX_FRUITLESS_RESUMES);
      auto answer = resume_(std::move(headers), interrupted_);
      if (!answer) {
        TV_LOG_DEBUG(HTTP_LOG_TARGET, "Asking for the rest of {} failed: {}", url_, answer.error().message());
        continue;
      }
      std::unique_ptr<Transfer> next = std::move(*answer);
      if (next->status() == 206) {
        if (goes_on(*next)) {
          transfer_ = std::move(next);
          skip_ = 0;
          return {};
        }
        TV_LOG_DEBUG(HTTP_LOG_TARGET, "The rest of {} came with the range {:?}, not from byte {}", url_,
                     first_header(next->headers(), "Content-Range").value_or(""), position_);
        continue;
      }
      if (next->status() == 200) {
        const std::optional<Validator> now = validator_of(next->headers());
        transfer_ = std::move(next);
        if (validator_ && now == validator_) {
          // The same file, sent whole: what was read is skipped.
          skip_ = position_;
          return {};
        }
        base::Error restarted = restarted_error(now);
        TV_LOG_DEBUG(HTTP_LOG_TARGET, "{}", restarted.message());
        position_ = 0;
        skip_ = 0;
        total_ = declared_length(transfer_->headers());
        validator_ = now;
        return base::fail(std::move(restarted));
      }
      TV_LOG_DEBUG(HTTP_LOG_TARGET, "Asking for the rest of {} was answered with status {}", url_, next->status());
    }
  }

  // Whether a 206 goes on from `position_` in the body read so far.
  bool goes_on(const Transfer& next) {
    const auto text = first_header(next.headers(), "Content-Range");
    const auto range = text ? parse_content_range(*text) : std::nullopt;
    if (!range || range->first != position_) return false;
    if (total_ && range->total && *range->total != *total_) return false;
    if (!total_) total_ = range->total;
    return true;
  }

  base::Error restarted_error(const std::optional<Validator>& now) const {
    if (validator_ && now) {
      return base::Error::make(RESTARTED_ERROR,
                               fmt::format("{}: the file changed on the server while it was downloaded ({} {} where it "
                                           "was {}): the download starts over",
                                           url_, now->name, now->value, validator_->value));
    }
    return base::Error::make(RESTARTED_ERROR,
                             fmt::format("{}: the server sent the whole file again, and nothing tells whether it is the "
                                         "file that was cut: the download starts over",
                                         url_));
  }

  std::unique_ptr<Transfer> transfer_;
  std::shared_ptr<Client> client_;
  std::string url_;
  Resume resume_;
  // The body's length, when known, and the first answer's validator (of
  // the answer it started over with, since).
  std::optional<std::uint64_t> total_;
  std::optional<Validator> validator_;
  // Bytes handed to the reader (the body's offset), the most it ever
  // reached, and bytes of a body sent again whole still to drop.
  std::uint64_t position_ = 0;
  std::uint64_t furthest_ = 0;
  std::uint64_t skip_ = 0;
  std::vector<char> skipped_;
  // Attempts since the body last went past `furthest_`, and the cut before
  // the first of them.
  int fruitless_ = 0;
  std::optional<base::Error> streak_cut_;
  // Set by another thread; every transfer of the body watches it.
  std::shared_ptr<std::atomic<bool>> interrupted_ = std::make_shared<std::atomic<bool>>(false);
};

class DefaultHttpResponse final : public HttpResponse {
 public:
  DefaultHttpResponse(std::unique_ptr<Transfer> transfer, Resume resume)
      : transfer_(std::move(transfer)), resume_(std::move(resume)) {}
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
      if (base::iequals(key, name)) {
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
    return std::make_unique<BodyReader>(std::move(transfer_), std::move(resume_));
  }

  std::unique_ptr<ByteReader> into_reader_ahead(std::optional<std::uint64_t> length) override {
    auto body = std::make_unique<BodyReader>(std::move(transfer_), std::move(resume_));
    // Owned by the reader ahead, which outlives its thread.
    BodyReader* reader = body.get();
    return read_ahead(std::move(body), length,
                      Handover{[reader](std::thread::id thread) { reader->hand_to(thread); },
                               [reader] { reader->interrupt(); }});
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
  Resume resume_;
};

}  // namespace

std::unique_ptr<HttpResponse> make_response(std::unique_ptr<Transfer> transfer, Resume resume) {
  return std::make_unique<DefaultHttpResponse>(std::move(transfer), std::move(resume));
}

}  // namespace tolvane::http::detail
