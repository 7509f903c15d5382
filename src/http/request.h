#pragma once

// A request of the net part's client, from its first transfer to its
// response: the headers are checked before anything is sent; redirects of
// requests without a body are followed (at most `MAX_REDIRECTS`, to https,
// or to http only when the request began on http); credentials
// ("Authorization") go only to the origin they were given for and never
// over plain HTTP; a status of 400 and above is an error unless the caller
// takes it; a large body must come as served, without a content encoding.
//
// A GET that the server turns away while other requests of the client are
// on the wire is sent again with fewer connections (http/connection_cap.h).
// A request begun ahead (`start`) stands by until its turn: the client puts
// it on the wire as the cap allows (http/client.h); one whose connection
// was lost before its answer came is sent again then. A large body (a
// tarball) cut on its way goes on from where it stopped (http/response.h):
// servers cut a connection that takes nothing for a while, as a transfer
// begun ahead or one whose reader is slow does. A request that would have
// gone out on a kept-alive connection holding bytes goes out on another.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/client.h"
#include "http/default_client.h"
#include "http/http.h"
#include "http/response.h"
#include "http/transfer.h"

namespace tolvane::http::detail {

class DefaultHttpRequest final : public HttpRequest {
 public:
  DefaultHttpRequest(std::shared_ptr<Client> client, HttpMethod method, Uri uri, const Limits& limits)
      : client_(std::move(client)), method_(method), uri_(std::move(uri)), limits_(limits) {}

  HttpRequest& header(std::string name, std::string value) override;
  HttpRequest& bearer_token(std::string_view token) override;
  HttpRequest& accept_error_status() override;
  HttpRequest& large_body() override;
  base::Result<std::unique_ptr<HttpResponse>> send() override;
  base::Result<std::unique_ptr<HttpResponse>> send_with_body(std::unique_ptr<ByteReader> body) override;
  std::unique_ptr<PendingResponse> start() override;

  // Stepwise: `begin`, then `after_headers` each time the transfer's headers
  // are in, until it gives the result (`send_all` runs several requests so).
  base::Result<std::unique_ptr<HttpResponse>> perform(std::unique_ptr<ByteReader> body);
  // Puts the request on the wire (the first of its transfers).
  base::Status begin(std::unique_ptr<ByteReader> body);
  // The response once the current transfer's headers are in (`headers` is
  // what `await_headers` gave): the request's result, or none when the
  // next transfer went on the wire (a redirect, a request turned away or
  // sent again).
  std::optional<base::Result<std::unique_ptr<HttpResponse>>> after_headers(base::Status headers);

  Transfer& transfer() { return *transfer_; }
  bool has_transfer() const { return transfer_ != nullptr; }
  // Takes the current transfer off the wire.
  void drop_transfer() { transfer_.reset(); }
  HttpMethod method() const { return method_; }
  const std::shared_ptr<Client>& client() const { return client_; }

  // The same request, not yet sent.
  std::unique_ptr<DefaultHttpRequest> clone() const;
  // Its transfers end their waits once `interrupted` holds (Transfer::watch).
  void watch(std::shared_ptr<std::atomic<bool>> interrupted) { interrupted_ = std::move(interrupted); }

 private:
  // `after_headers` up to the transfer that answers the request.
  std::optional<base::Result<std::unique_ptr<Transfer>>> settle(base::Status headers);
  // The whole request, to the transfer that answers it, whatever its status.
  base::Result<std::unique_ptr<Transfer>> perform_transfer();
  // How the response's body asks for its rest (http/response.h): for a
  // large body of a GET, else none.
  Resume resumer() const;
  base::Status check_headers() const;
  // Puts the next transfer of the request on the wire, with its headers;
  // an error (a request error) when they must not go to that address.
  base::Status start_transfer(std::unique_ptr<ByteReader> body);
  // When the server turned the current transfer away and the client sends
  // it again, the status of putting it on the wire once more.
  std::optional<base::Status> send_again_if_turned_away();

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
  std::shared_ptr<std::atomic<bool>> interrupted_;
};

}  // namespace tolvane::http::detail
