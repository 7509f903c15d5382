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

std::unique_ptr<HttpRequest> DefaultHttpClientFactory::create_request(HttpMethod method, Uri uri) const {
  if (!client_->real && !client_->unavailable) {
    if (auto table = module::part_table<NetPart>()) {
      client_->real = (*table)->make_client_factory(limits_);
    } else {
      client_->unavailable = table.error();
    }
  }
  if (client_->real) return client_->real->create_request(method, std::move(uri));
  return std::make_unique<UnavailableRequest>(*client_->unavailable);
}

}  // namespace tolvane::http
