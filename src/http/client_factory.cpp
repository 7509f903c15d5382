// The net part's factory: requests on the run's one client, and requests
// sent together side by side.

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/part.h"
#include "http/request.h"

namespace tolvane::http {

namespace {

using detail::Client;
using detail::DefaultHttpRequest;

// The factory over the run's one client.
class CurlClientFactory final : public HttpClientFactory {
 public:
  explicit CurlClientFactory(Limits limits) : client_(detail::run_client()), limits_(limits) {}
  std::unique_ptr<HttpRequest> create_request(HttpMethod method, Uri uri) const override {
    return std::make_unique<DefaultHttpRequest>(client_, method, std::move(uri), limits_);
  }
  // The requests share the run's client: each opens a connection of its
  // own only while the others' are busy (HTTP/1.1, no pipelining). A
  // request counts as in flight until its body is in or waits for its
  // reader, so that no more than `max_in_flight` bodies are being received
  // at once (one that waits still holds its connection).
  std::vector<base::Result<std::unique_ptr<HttpResponse>>> send_all(std::vector<std::unique_ptr<HttpRequest>> requests,
                                                                    std::size_t max_in_flight,
                                                                    std::size_t required) const override;

 private:
  std::shared_ptr<Client> client_;
  Limits limits_;
};

}  // namespace

std::unique_ptr<HttpClientFactory> impl::make_client_factory(const Limits& limits) {
  return std::make_unique<CurlClientFactory>(limits);
}

std::vector<base::Result<std::unique_ptr<HttpResponse>>> CurlClientFactory::send_all(
    std::vector<std::unique_ptr<HttpRequest>> requests, std::size_t max_in_flight, std::size_t required) const {
  std::vector<base::Result<std::unique_ptr<HttpResponse>>> results(requests.size());
  std::vector<std::size_t> active;
  std::size_t next = 0;
  max_in_flight = std::max<std::size_t>(max_in_flight, 1);
  // The first failure ends the others: waiting for them (a stalled server
  // times each out in turn) would only delay the error that ends the run.
  std::optional<base::Error> failed;
  auto finish = [&](std::size_t i, base::Result<std::unique_ptr<HttpResponse>> result) {
    if (!result && !failed && i < required) failed = result.error();
    results[i] = std::move(result);
    requests[i].reset();
  };
  while ((next < requests.size() || !active.empty()) && !failed) {
    // No more at once than the server allows connections (http/connection_cap.h).
    while (active.size() < std::min(max_in_flight, client_->connection_cap()) && next < requests.size()) {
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
        return request_at(i).transfer().body_settled();
      });
    });
    bool advanced = false;
    for (auto it = active.begin(); it != active.end();) {
      DefaultHttpRequest& request = request_at(*it);
      if (!request.transfer().body_settled()) {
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
  if (failed) {
    // Off the wire at once, their connections closed.
    for (const std::size_t i : active) finish(i, base::fail(dropped_error(*failed)));
    for (; next < requests.size(); ++next) finish(next, base::fail(dropped_error(*failed)));
  }
  return results;
}

}  // namespace tolvane::http
