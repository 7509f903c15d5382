// The index and how it asks: the token's origin and scheme rules, and the
// status rule of the requests of every part of the index.

#include "registry/artifactory.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/redact.h"
#include "logging/event.h"

namespace tolvane::registry {

// `http` must not be null, since `start_request` and `http()` dereference it unchecked. The
// download URL template and the map of expected downloads start empty and are filled later by
// const methods, which is why they are mutable.
ArtifactoryPackageIndex::ArtifactoryPackageIndex(config::Url base_url, std::vector<std::string> path_segments,
                                                 std::optional<std::string> token,
                                                 std::unique_ptr<http::HttpClientFactory> http)
    : base_url_(std::move(base_url)),
      path_segments_(std::move(path_segments)),
      token_(std::move(token)),
      http_(std::move(http)) {}

std::unique_ptr<http::HttpRequest> ArtifactoryPackageIndex::start_request(http::HttpMethod method,
                                                                          const http::Uri& uri) const {
  auto request = http_->create_request(method, uri);
  if (token_) {
    // The token belongs to the index's own origin only.
    auto base = http::Uri::parse(base_url_.href());
    if (base && base->origin() == uri.origin()) request->bearer_token(*token_);
  }
  return request;
}

std::string ArtifactoryPackageIndex::hide_token(std::string text) const {
  return token_ ? base::hide_secret(std::move(text), *token_) : text;
}

base::Error token_over_plain_http(std::string_view shown) {
  return base::Error(fmt::format(
      "Refusing to send a token over plain HTTP to '{}': a package index that needs a token must use an https:// "
      "address",
      shown));
}

namespace {

// An index with a token talks HTTPS only, to its base and its download
// address alike, even where the token would not go to that origin.
RegistryResult<void> check_token_scheme(const ArtifactoryPackageIndex& index, const http::Uri& uri) {
  // Without a token any scheme passes, so a plain HTTP index still works as long as it needs no
  // credentials.
  if (index.has_token() && uri.scheme() == "http") {
    return fail(RegistryError::http_error(token_over_plain_http(uri.display())));
  }
  return {};
}

}  // namespace

RegistryResult<std::pair<http::Uri, std::unique_ptr<http::HttpRequest>>> prepare_get(
    const ArtifactoryPackageIndex& index, std::string_view url, Fetch fetch) {
  auto uri = http::Uri::parse(url);
  if (!uri) return fail(RegistryError::url_error(uri.error()));
  // Checked before the request exists, so a refused address is neither logged as a GET nor given a
  // token.
  if (auto ok = check_token_scheme(index, *uri); !ok) return fail(ok.error());
  TV_LOG_DEBUG(ARTIFACTORY_LOG_TARGET, "GET {}", uri->display());
  auto request = index.start_request(http::HttpMethod::Get, *uri);
  // An error status has to come back as a response, because `check_status` and callers with their
  // own status handling read the status and body from it.
  request->accept_error_status();
  if (fetch == Fetch::LargeBody) request->large_body();
  return std::pair(std::move(*uri), std::move(request));
}

// Success here only means that an answer came: a 404 is returned as a value, and the caller must
// judge the status.
RegistryResult<std::pair<http::Uri, std::unique_ptr<http::HttpResponse>>> send_get(
    const ArtifactoryPackageIndex& index, std::string_view url, Fetch fetch) {
  auto prepared = prepare_get(index, url, fetch);
  if (!prepared) return fail(prepared.error());
  auto response = prepared->second->send();
  if (!response) return fail(RegistryError::http_error(response.error()));
  return std::pair(std::move(prepared->first), std::move(*response));
}

// Takes over the response and hands it back with its body unread on success, so the caller can
// still stream it. A 204 passes; a 304 or 404 has its body read into the error.
RegistryResult<std::unique_ptr<http::HttpResponse>> check_status(const ArtifactoryPackageIndex& index,
                                                                 const http::Uri& uri,
                                                                 std::unique_ptr<http::HttpResponse> response) {
  const std::uint16_t status = response->status();
  if (status >= 200 && status <= 299) return response;
  return fail(unexpected_answer(index, uri, std::move(response)));
}

RegistryError unexpected_answer(const ArtifactoryPackageIndex& index, const http::Uri& uri,
                                std::unique_ptr<http::HttpResponse> response) {
  const std::uint16_t status = response->status();
  // Copied into a string of its own before `into_string` takes the body; a missing status text
  // becomes empty.
  std::string reason(response->status_text().value_or(""));
  auto body = response->into_string();
  // The status is lost on this path: a 500 whose body breaks off is reported as the read failure.
  if (!body) return RegistryError::http_error(body.error());
  return RegistryError::request_error(
      RequestError{uri.display(), status, std::move(reason), index.hide_token(std::move(*body))});
}

RegistryResult<std::unique_ptr<http::HttpResponse>> http_get(const ArtifactoryPackageIndex& index,
                                                             std::string_view url, Fetch fetch) {
  auto sent = send_get(index, url, fetch);
  if (!sent) return fail(sent.error());
  return check_status(index, sent->first, std::move(sent->second));
}

// The body is handed over once and not sent again here, so another attempt needs a new reader. A
// refusal over plain HTTP also drops it unread.
RegistryResult<std::unique_ptr<http::HttpResponse>> http_put(const ArtifactoryPackageIndex& index,
                                                             std::string_view url,
                                                             std::unique_ptr<http::ByteReader> body) {
  auto uri = http::Uri::parse(url);
  if (!uri) return fail(RegistryError::url_error(uri.error()));
  if (auto ok = check_token_scheme(index, *uri); !ok) return fail(ok.error());
  TV_LOG_DEBUG(ARTIFACTORY_LOG_TARGET, "PUT {}", uri->display());
  auto request = index.start_request(http::HttpMethod::Put, *uri);
  request->accept_error_status();
  auto response = request->send_with_body(std::move(body));
  if (!response) return fail(RegistryError::http_error(response.error()));
  return check_status(index, *uri, std::move(*response));
}

}  // namespace tolvane::registry
