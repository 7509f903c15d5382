// The HTTP client's factory: calls into the net part, whose library
// (libcurl and TLS) is opened by the first request, not when the package
// module loads or a factory is made.

#include <optional>

#include "http/default_client.h"
#include "http/part.h"
#include "module/part_front.h"

namespace tolvane::http {
namespace detail {

class ClientOfPart {
 public:
  // The client of the network library, made for the first request.
  std::unique_ptr<HttpClientFactory> real;
  // Why the network library could not be opened: every request fails so.
  std::optional<base::Error> unavailable;
};

}  // namespace detail

namespace {

class UnavailableRequest final : public HttpRequest {
 public:
  explicit UnavailableRequest(base::Error why) : why_(std::move(why)) {}
  HttpRequest& header(std::string, std::string) override { return *this; }
  HttpRequest& bearer_token(std::string_view) override { return *this; }
  HttpRequest& accept_error_status() override { return *this; }
  HttpRequest& large_body() override { return *this; }
  base::Result<std::unique_ptr<HttpResponse>> send() override { return base::fail(why_); }
  base::Result<std::unique_ptr<HttpResponse>> send_with_body(std::unique_ptr<ByteReader>) override {
    return base::fail(why_);
  }

 private:
  base::Error why_;
};

}  // namespace

DefaultHttpClientFactory::DefaultHttpClientFactory(Limits limits)
    : client_(std::make_shared<detail::ClientOfPart>()), limits_(limits) {}

namespace {

// The network library's client, opened at the first use; none when it
// cannot be opened (`client.unavailable` tells why).
HttpClientFactory* real_client(detail::ClientOfPart& client, const Limits& limits) {
  if (!client.real && !client.unavailable) {
    if (auto table = module::part_table<NetPart>()) {
      client.real = (*table)->make_client_factory(limits);
    } else {
      client.unavailable = table.error();
    }
  }
  return client.real.get();
}

}  // namespace

std::unique_ptr<HttpRequest> DefaultHttpClientFactory::create_request(HttpMethod method, Uri uri) const {
  if (auto* real = real_client(*client_, limits_)) return real->create_request(method, std::move(uri));
  return std::make_unique<UnavailableRequest>(*client_->unavailable);
}

std::vector<base::Result<std::unique_ptr<HttpResponse>>> DefaultHttpClientFactory::send_all(
    std::vector<std::unique_ptr<HttpRequest>> requests, std::size_t max_in_flight, std::size_t required) const {
  // The requests are the network library's own (or fail as it is missing).
  if (auto* real = real_client(*client_, limits_)) return real->send_all(std::move(requests), max_in_flight, required);
  return HttpClientFactory::send_all(std::move(requests), max_in_flight, required);
}

}  // namespace tolvane::http
