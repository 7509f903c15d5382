/*
 * Lets tests drive the real index code without a network. A test fills a Server, and make_index
 * hands it to a factory that the index owns; each request the factory creates then looks up its
 * address there and logs itself when sent. The factory and its requests hold plain references, so
 * the Server must outlive the index built on it.
 */
#pragma once

// A package index whose HTTP client is a table: answers by address, and a
// record of what was sent.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registry/artifactory.h"

namespace tolvane::registry {

// A response made up by the test.
class FakeResponse final : public http::HttpResponse {
 public:
  FakeResponse(std::uint16_t status, std::string body) : status_(status), body_(std::move(body)) {}
  std::optional<std::string> header(std::string_view) const override { return std::nullopt; }
  std::uint16_t status() const override { return status_; }
  // Derived from the status, so a table entry of 500 reports "Internal Server Error" without
  // spelling it out.
  std::optional<std::string_view> status_text() const override { return http::canonical_reason(status_); }
  base::Result<std::string> into_string() override { return body_; }
  // The parser throws on malformed text instead of returning an error, so a body read this way has
  // to be valid JSON.
  base::Result<nlohmann::json> into_json() override { return nlohmann::json::parse(body_); }
  // There is no streaming here: code that reads a body through a reader gets null from this fake.
  std::unique_ptr<http::ByteReader> into_reader() override { return nullptr; }

 private:
  std::uint16_t status_;
  std::string body_;
};

struct Sent {
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers from a table by address and records what was sent.
struct Server {
  std::map<std::string, std::pair<std::uint16_t, std::string>> answers;
  // Requests in the order they were sent, including those with no entry in the table.
  std::vector<Sent> sent;
};

class FakeRequest final : public http::HttpRequest {
 public:
  FakeRequest(Server& server, std::string uri) : server_(server), sent_{std::move(uri), {}} {}
  // Headers gather in the request's own record and reach the server's log only on sending.
  // Repeated names are kept as separate pairs.
  HttpRequest& header(std::string name, std::string value) override {
    sent_.headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  HttpRequest& bearer_token(std::string_view token) override { return header("Authorization", "Bearer " + std::string(token)); }
  HttpRequest& accept_error_status() override { return *this; }
  HttpRequest& large_body() override { return *this; }
  base::Result<std::unique_ptr<http::HttpResponse>> send() override {
    // Logged before the lookup, so a request that ends in 404 counts too. A copy is stored, which
    // leaves the request usable for another send.
    server_.sent.push_back(sent_);
    auto it = server_.answers.find(sent_.uri);
    // An address missing from the table is an ordinary 404 response, not a transport error.
    if (it == server_.answers.end()) return std::unique_ptr<http::HttpResponse>(std::make_unique<FakeResponse>(404, "nf"));
    return std::unique_ptr<http::HttpResponse>(std::make_unique<FakeResponse>(it->second.first, it->second.second));
  }
  // The body is dropped and not logged.
  base::Result<std::unique_ptr<http::HttpResponse>> send_with_body(std::unique_ptr<http::ByteReader>) override {
    return send();
  }

 private:
  Server& server_;
  Sent sent_;
};

class FakeFactory final : public http::HttpClientFactory {
 public:
  explicit FakeFactory(Server& server) : server_(server) {}
  // The method is ignored, so the table key is the address alone, in exactly the form href gives.
  std::unique_ptr<http::HttpRequest> create_request(http::HttpMethod, http::Uri uri) const override {
    return std::make_unique<FakeRequest>(server_, uri.href());
  }

 private:
  Server& server_;
};

// The base must parse as a URL, since the result is dereferenced unchecked. By default there are
// two path segments and no token.
inline ArtifactoryPackageIndex make_index(Server& server, const char* base = "https://h.example/artifactory",
                                   std::vector<std::string> segments = {"a", "b"},
                                   std::optional<std::string> token = std::nullopt) {
  return ArtifactoryPackageIndex(*config::Url::parse(base), std::move(segments), std::move(token),
                                 std::make_unique<FakeFactory>(server));
}

// The platform triple used in expected addresses.
inline const std::string P = "x86_64-unknown-linux-gnu";

}  // namespace tolvane::registry
