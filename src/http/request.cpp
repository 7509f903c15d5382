/*
 * Carries one HTTP request from its settings to a response, through a chain of transfers that
 * replace each other in `transfer_`. begin() checks the headers, resets the state of the run and
 * starts the first transfer. The caller then alternates between awaiting headers and settle(),
 * which either starts another transfer (after a redirect, a refusal or an unclean connection) and
 * asks for another round, or ends with the transfer or an error. send() and send_with_body() run
 * that loop at once, start() leaves it to wait() on a copy, and resumer() gives the response a way
 * to run it again.
 */
#include "http/request.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/redact.h"
#include "http/header_checks.h"
#include "http/response.h"

namespace tolvane::http::detail {

namespace {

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

// A request of the default client begun ahead of its turn: it stands by,
// on the wire when the client has room, until it is waited for; then
// redirects are followed while it is waited for.
class StartedRequest final : public PendingResponse, public StandingBy {
 public:
  explicit StartedRequest(std::unique_ptr<DefaultHttpRequest> request) : request_(std::move(request)) {
    request_->client()->stand_by(*this);
  }
  ~StartedRequest() override {
    if (standing_by_) request_->client()->forget(*this);
  }
  StartedRequest(const StartedRequest&) = delete;
  StartedRequest& operator=(const StartedRequest&) = delete;

  State state() const override {
    // A start that failed has nothing to wait for; its error is kept in `started_` for wait() to
    // return.
    if (!started_) return State::Settled;
    if (!request_->has_transfer()) return State::Waiting;
    if (request_->transfer().ended()) return State::Settled;
    return State::OnWire;
  }
  void step_up() override { started_ = request_->begin(nullptr); }
  void stand_down() override { request_->drop_transfer(); }

  base::Result<std::unique_ptr<HttpResponse>> wait() override {
    standing_by_ = false;
    request_->client()->take_turn(*this);
    // Not on the wire yet, or lost before its answer came while it stood
    // by: sent (again, once) now that it is read. A body cut after its
    // answer came goes on from where it stopped as it is read.
    if (started_ && (!request_->has_transfer() ||
                     (request_->transfer().lost_connection() && !request_->transfer().headers_done()))) {
      step_up();
    }
    if (!started_) return base::fail(started_.error());
    // No value means that a new transfer took the place of the old one, and its headers must be
    // awaited in turn.
    for (;;) {
      if (auto result = request_->after_headers(request_->transfer().await_headers())) return std::move(*result);
    }
  }

 private:
  std::unique_ptr<DefaultHttpRequest> request_;
  base::Status started_;
  bool standing_by_ = true;
};

}  // namespace

HttpRequest& DefaultHttpRequest::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

HttpRequest& DefaultHttpRequest::bearer_token(std::string_view token) {
  headers_.emplace_back("Authorization", "Bearer " + std::string(token));
  return *this;
}

HttpRequest& DefaultHttpRequest::accept_error_status() {
  accept_error_status_ = true;
  return *this;
}

HttpRequest& DefaultHttpRequest::large_body() {
  large_body_ = true;
  return *this;
}

base::Result<std::unique_ptr<HttpResponse>> DefaultHttpRequest::send() {
  if (method_ == HttpMethod::Post) return base::fail(basic_error("Sending POST request without body"));
  if (method_ == HttpMethod::Put) return base::fail(basic_error("Sending PUT request without body"));
  return perform(nullptr);
}

base::Result<std::unique_ptr<HttpResponse>> DefaultHttpRequest::send_with_body(std::unique_ptr<ByteReader> body) {
  if (method_ == HttpMethod::Get) return base::fail(basic_error("Sending body with GET request"));
  return perform(std::move(body));
}

std::unique_ptr<PendingResponse> DefaultHttpRequest::start() {
  // The default calls send(), which refuses POST and PUT without a body; wait() then returns that
  // error.
  if (method_ != HttpMethod::Get) return HttpRequest::start();
  // The request itself stays as it was: a caller may still send it.
  return std::make_unique<StartedRequest>(clone());
}

// Copies the settings only: the transfer, the redirect state and the interrupt flag stay behind,
// so the copy begins afresh.
std::unique_ptr<DefaultHttpRequest> DefaultHttpRequest::clone() const {
  auto request = std::make_unique<DefaultHttpRequest>(client_, method_, uri_, limits_);
  request->headers_ = headers_;
  request->accept_error_status_ = accept_error_status_;
  request->large_body_ = large_body_;
  return request;
}

base::Result<std::unique_ptr<HttpResponse>> DefaultHttpRequest::perform(std::unique_ptr<ByteReader> body) {
  if (auto ok = begin(std::move(body)); !ok) return base::fail(ok.error());
  for (;;) {
    base::Status headers = transfer_->await_headers();
    if (auto result = after_headers(std::move(headers))) return std::move(*result);
  }
}

// Like perform(), but gives the transfer itself rather than a response, and so attaches no further
// resumer.
base::Result<std::unique_ptr<Transfer>> DefaultHttpRequest::perform_transfer() {
  if (auto ok = begin(nullptr); !ok) return base::fail(ok.error());
  for (;;) {
    base::Status headers = transfer_->await_headers();
    if (auto result = settle(std::move(headers))) return std::move(*result);
  }
}

Resume DefaultHttpRequest::resumer() const {
  if (method_ != HttpMethod::Get || !large_body_) return nullptr;
  // The closure owns a copy, so it does not depend on this request staying alive. Each call clones
  // that copy once more, so headers added for one resume do not pile up in the next.
  return [again = clone()](std::vector<std::pair<std::string, std::string>> headers,
                           std::shared_ptr<std::atomic<bool>> interrupted) -> base::Result<std::unique_ptr<Transfer>> {
    auto request = again->clone();
    for (auto& [name, value] : headers) request->header(std::move(name), std::move(value));
    request->watch(std::move(interrupted));
    return request->perform_transfer();
  };
}

base::Status DefaultHttpRequest::begin(std::unique_ptr<ByteReader> body) {
  // The headers are checked here, before the first transfer; later transfers of the chain reuse
  // them unchecked.
  if (auto ok = check_headers(); !ok) return base::fail(ok.error());
  global_init();
  origin_ = uri_.origin();
  current_ = uri_;
  redirects_ = 0;
  left_origin_ = false;
  // Redirects share this deadline; a request that was turned away and is sent again gets a new
  // one.
  deadline_ = Clock::now() + limits_.deadline;
  return start_transfer(std::move(body));
}

// An empty result means that headers must be awaited again; a filled one is final, be it a
// response or an error.
std::optional<base::Result<std::unique_ptr<HttpResponse>>> DefaultHttpRequest::after_headers(base::Status headers) {
  auto settled = settle(std::move(headers));
  if (!settled) return std::nullopt;
  if (!*settled) return base::fail(settled->error());
  return make_response(std::move(**settled), resumer());
}

std::optional<base::Result<std::unique_ptr<Transfer>>> DefaultHttpRequest::settle(base::Status headers) {
  // The order counts: both cases that start over are tried before a failure in `headers` is
  // reported, or that failure would end a request that can still go on.
  if (transfer_->met_unclean_connection()) {
    // Nothing went out: the same request, its body included, goes on
    // another connection (that one was closed).
    std::unique_ptr<ByteReader> body = transfer_->take_body();
    transfer_.reset();
    if (auto ok = start_transfer(std::move(body)); !ok) return base::fail(ok.error());
    return std::nullopt;
  }
  if (auto again = send_again_if_turned_away()) {
    if (!*again) return base::fail(again->error());
    return std::nullopt;
  }
  if (!headers) return base::fail(request_error(headers.error()));
  const std::uint16_t status = transfer_->status();

  if (method_ == HttpMethod::Get && is_redirect(status)) {
    std::optional<std::string> location;
    for (const auto& [key, value] : transfer_->headers()) {
      if (base::iequals(key, "Location")) {
        location = value;
        break;
      }
    }
    // A redirect without a Location is not followed: it goes on to the checks below and, being
    // under 400, is no status error.
    if (location) {
      auto next = resolve_location(current_.href(), *location);
      if (!next) return base::fail(request_error(next.error()));
      // The check stands before the count, so MAX_REDIRECTS redirects are followed and the next
      // one fails.
      if (redirects_ == MAX_REDIRECTS) {
        return base::fail(request_error(base::Error::make(
            "TooManyRedirects", fmt::format("{}: too many redirects: more than {}, the last to {}", uri_.display(),
                                            MAX_REDIRECTS, next->display()))));
      }
      // The first address decides, not the last: a request begun on http may go to https and back,
      // while one begun on https may not reach http at all.
      if (next->scheme() != "https" && !(uri_.scheme() == "http" && next->scheme() == "http")) {
        return base::fail(request_error(base::Error::make(
            "InsecureRedirect", "Refused a redirect from an HTTPS address to " + next->display())));
      }
      // Stays set for the rest of the chain: after going from A to B and back to A, the
      // Authorization header is still left out.
      if (next->origin() != origin_) left_origin_ = true;
      transfer_->drain(MAX_DRAINED_BODY);
      transfer_.reset();
      current_ = std::move(*next);
      ++redirects_;
      if (auto ok = start_transfer(nullptr); !ok) return base::fail(ok.error());
      return std::nullopt;
    }
  }

  // Runs before the status check, so a 404 with a gzip body fails with this error, not with its
  // status.
  if (large_body_) {
    for (const auto& [key, value] : transfer_->headers()) {
      if (base::iequals(key, "Content-Encoding") && !base::iequals(value, "identity")) {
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
  return std::move(transfer_);
}

// No value: not turned away, or no retry granted. Otherwise the status tells whether the new
// transfer could be started.
std::optional<base::Status> DefaultHttpRequest::send_again_if_turned_away() {
  // A body already sent cannot be sent again.
  if (method_ != HttpMethod::Get) return std::nullopt;
  const std::optional<TurnedAway> why = transfer_->turned_away();
  if (!why || !client_->retry_turned_away(*why, transfer_->cap_when_sent(), transfer_->crowd())) return std::nullopt;
  // A small 503 or 429 page is read so that its connection stays.
  transfer_->drain(MAX_DRAINED_BODY);
  transfer_.reset();
  // The new attempt gets the full time again. It goes to `current_`, with the redirects so far
  // still counted.
  deadline_ = Clock::now() + limits_.deadline;
  return start_transfer(nullptr);
}

base::Status DefaultHttpRequest::check_headers() const {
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

// Runs for each hop, so the rules on credentials apply to the address about to be contacted.
// Dropping comes before refusing: a redirect to another origin on http loses the header and goes
// on, while a first request on http that carries one fails.
base::Status DefaultHttpRequest::start_transfer(std::unique_ptr<ByteReader> body) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : headers_) {
    // Credentials stay with the origin they were given for.
    if (left_origin_ && base::iequals(h.first, "Authorization")) continue;
    // Nor do they ever travel in clear.
    if (current_.scheme() == "http" && base::iequals(h.first, "Authorization")) {
      return base::fail(request_error(base::Error::make(
          "InsecureCredentials", "Refused to send credentials over plain HTTP to " + current_.display())));
    }
    headers.push_back(h);
  }
  transfer_ = std::make_unique<Transfer>(client_, method_, current_, headers, std::move(body), limits_, deadline_,
                                         large_body_);
  // Each transfer of the chain is given the flag anew, as it replaces the one that was watching.
  if (interrupted_) transfer_->watch(interrupted_);
  return {};
}

}  // namespace tolvane::http::detail
