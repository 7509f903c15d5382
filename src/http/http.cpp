/*
 * Supplies what the HTTP interfaces share whatever client stands behind them: error wrapping,
 * checked addresses, file bodies and plain sequential defaults. An address is parsed once and kept
 * as two texts, one to send and one to show. The defaults for starting and batching requests rest
 * on send(), so a factory that overrides neither still answers, one request at a time. Errors are
 * told apart by variant name, looked up with find().
 */
#include "http/http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fd.h"
#include "http/read_ahead.h"

namespace tolvane::http {

base::Error request_error(base::Error inner) { return base::Error::transparent(REQUEST_ERROR, std::move(inner)); }

base::Error http_error(base::Error inner) { return base::Error::transparent(HTTP_ERROR, std::move(inner)); }

base::Error basic_error(std::string text) { return base::Error::make(BASIC_ERROR, std::move(text)); }

bool is_restart(const base::Error& error) { return error.find(RESTARTED_ERROR) != nullptr; }

bool is_dropped(const base::Error& error) { return error.find(DROPPED_ERROR) != nullptr; }

base::Error dropped_error(const base::Error& failed) {
  return base::Error::context(DROPPED_ERROR, "Not answered: another request failed first", failed);
}

Uri::Uri(config::Url url) : url_(std::move(url)) {
  text_ = url_.href();
  shown_ = url_.display();
  if (const auto& fragment = url_.fragment()) {
    text_.resize(text_.size() - fragment->size() - 1);
    shown_.resize(shown_.size() - fragment->size() - 1);
  }
}

base::Result<Uri> Uri::parse(std::string_view text) {
  auto url = config::Url::parse(text);
  if (!url) return base::fail(url.error());
  if (url->scheme() != "http" && url->scheme() != "https") {
    return base::fail("unsupported scheme `" + url->scheme() + "`");
  }
  // Uri::host() dereferences the host unchecked, so no Uri may be built without one.
  if (!url->host() || url->host()->empty()) return base::fail("empty host");
  return Uri(std::move(*url));
}

std::uint16_t Uri::port() const {
  if (url_.port()) return *url_.port();
  return url_.scheme() == "https" ? 443 : 80;
}

std::string Uri::origin() const { return url_.scheme() + "://" + host() + ":" + std::to_string(port()); }

namespace {

class FileReader final : public ByteReader {
 public:
  FileReader(base::UniqueFd fd, std::optional<std::uint64_t> size) : fd_(std::move(fd)), left_(size) {}

  base::Result<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::Error::io(errno));
      }
      // A file that grows after its size was taken can yield more than `left_`; the minimum keeps
      // the unsigned count at 0 instead of wrapping.
      if (left_) *left_ -= std::min<std::uint64_t>(*left_, static_cast<std::uint64_t>(n));
      return static_cast<std::size_t>(n);
    }
  }
  std::optional<std::uint64_t> length() const override { return left_; }

 private:
  base::UniqueFd fd_;
  std::optional<std::uint64_t> left_;
};

}  // namespace

base::Result<std::unique_ptr<ByteReader>> open_file_reader(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::fail(base::Error::io(errno));
  struct stat st {};
  std::optional<std::uint64_t> size;
  // Only a regular file has a size known ahead; for a pipe or a device, or when fstat fails, the
  // length stays unknown.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
  return std::unique_ptr<ByteReader>(std::make_unique<FileReader>(std::move(fd), size));
}

namespace {

class SentResponse final : public PendingResponse {
 public:
  explicit SentResponse(base::Result<std::unique_ptr<HttpResponse>> result) : result_(std::move(result)) {}
  base::Result<std::unique_ptr<HttpResponse>> wait() override { return std::move(result_); }

 private:
  base::Result<std::unique_ptr<HttpResponse>> result_;
};

}  // namespace

// send() finishes before this returns; a failure, too, is kept until wait().
std::unique_ptr<PendingResponse> HttpRequest::start() { return std::make_unique<SentResponse>(send()); }

std::unique_ptr<ByteReader> HttpResponse::into_reader_ahead(std::optional<std::uint64_t> length) {
  return read_ahead(into_reader(), length);
}

std::vector<base::Result<std::unique_ptr<HttpResponse>>> HttpClientFactory::send_all(
    std::vector<std::unique_ptr<HttpRequest>> requests, std::size_t /*max_in_flight*/, std::size_t required) const {
  std::vector<base::Result<std::unique_ptr<HttpResponse>>> results;
  results.reserve(requests.size());
  std::optional<base::Error> failed;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (failed) {
      results.push_back(base::fail(dropped_error(*failed)));
      continue;
    }
    results.push_back(requests[i]->send());
    // With `required` 2, a failure at index 1 drops every request after it, while one at index 2
    // is only recorded. Either way each request keeps one result at its own index.
    if (!results.back() && i < required) failed = results.back().error();
  }
  return results;
}

}  // namespace tolvane::http
