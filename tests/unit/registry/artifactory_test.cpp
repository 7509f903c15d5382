#include <gtest/gtest.h>

#include <map>

#include "registry/artifactory.h"

namespace tolvane::registry {
namespace {

// A response made up by the test.
class FakeResponse final : public http::HttpResponse {
 public:
  FakeResponse(std::uint16_t status, std::string body) : status_(status), body_(std::move(body)) {}
  std::optional<std::string> header(std::string_view) const override { return std::nullopt; }
  std::uint16_t status() const override { return status_; }
  std::optional<std::string_view> status_text() const override { return http::canonical_reason(status_); }
  base::Result<std::string> into_string() override { return body_; }
  base::Result<nlohmann::json> into_json() override { return nlohmann::json::parse(body_); }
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
  std::vector<Sent> sent;
};

class FakeRequest final : public http::HttpRequest {
 public:
  FakeRequest(Server& server, std::string uri) : server_(server), sent_{std::move(uri), {}} {}
  HttpRequest& header(std::string name, std::string value) override {
    sent_.headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  HttpRequest& bearer_token(std::string_view token) override { return header("Authorization", "Bearer " + std::string(token)); }
  HttpRequest& accept_error_status() override { return *this; }
  HttpRequest& large_body() override { return *this; }
  base::Result<std::unique_ptr<http::HttpResponse>> send() override {
    server_.sent.push_back(sent_);
    auto it = server_.answers.find(sent_.uri);
    if (it == server_.answers.end()) return std::unique_ptr<http::HttpResponse>(std::make_unique<FakeResponse>(404, "nf"));
    return std::unique_ptr<http::HttpResponse>(std::make_unique<FakeResponse>(it->second.first, it->second.second));
  }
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
  std::unique_ptr<http::HttpRequest> create_request(http::HttpMethod, http::Uri uri) const override {
    return std::make_unique<FakeRequest>(server_, uri.href());
  }

 private:
  Server& server_;
};

ArtifactoryPackageIndex make_index(Server& server, const char* base = "https://h.example/artifactory",
                                   std::vector<std::string> segments = {"a", "b"},
                                   std::optional<std::string> token = std::nullopt) {
  return ArtifactoryPackageIndex(*config::Url::parse(base), std::move(segments), std::move(token),
                                 std::make_unique<FakeFactory>(server));
}

const std::string P = "x86_64-unknown-linux-gnu";

TEST(ArtifactoryUrl, OneEncodedSegmentPerPart) {
  Server server;
  auto index = make_index(server);
  EXPECT_EQ(artifactory_url(index, ArtifactoryApi::Storage, {P})->href(),
            "https://h.example/artifactory/api/storage/a/b/" + P);
  EXPECT_EQ(artifactory_url(index, ArtifactoryApi::Archive, {P})->href(),
            "https://h.example/artifactory/api/archive/download/a/b/" + P);
  EXPECT_EQ(artifactory_url(index, ArtifactoryApi::None, {P, "a b/c%d\xc3\xa9"})->href(),
            "https://h.example/artifactory/a/b/" + P + "/a%20b%2Fc%25d%C3%A9");
  auto bare = make_index(server, "https://h.example", {});
  EXPECT_EQ(artifactory_url(bare, ArtifactoryApi::None, {"config.json"})->href(), "https://h.example/config.json");
  auto mail = make_index(server, "mailto:x@y", {});
  EXPECT_EQ(artifactory_url(mail, ArtifactoryApi::None, {"x"}).error().kind(), RegistryErrorKind::InvalidBaseUrl);
}

TEST(FillDownloadUrl, EveryPlaceholderEveryTime) {
  EXPECT_EQ(fill_download_url("https://d/{crate}/{name}/{version}/{version}", "n-p", "n", "1.0.0"),
            "https://d/n-p/n/1.0.0/1.0.0");
  EXPECT_EQ(fill_download_url("https://d/fixed", "n-p", "n", "1.0.0"), "https://d/fixed");
  // Replacement order: a name holding "{version}" is replaced again.
  EXPECT_EQ(fill_download_url("{crate}", "{name}{version}", "N", "V"), "NV");
}

TEST(ResolvedPackageText, NameHyphenVersion) {
  Server server;
  auto version = semver::Version::parse("1.0.0-beta.1");
  ASSERT_TRUE(version);
  IndexEntry entry{"a", *version, "c", false};
  const ResolvedPackage p{entry, "a", platform::current_platform()};
  EXPECT_EQ(p.to_string(), "a-1.0.0-beta.1");
  EXPECT_EQ(p.file_name(), "a-1.0.0-beta.1.tar.gz");
}

TEST(FindPackageVersion, StatusesMapToTheirErrors) {
  Server server;
  const std::string file = "https://h.example/artifactory/a/b/" + P + "/";
  server.answers[file + "ok"] = {200, R"({"name": "ok-p", "vers": "1.2.3", "cksum": "c", "yanked": false})"};
  server.answers[file + "boom"] = {500, "exploded"};
  server.answers[file + "bad"] = {200, "{"};
  server.answers[file + "none"] = {200, ""};
  auto index = make_index(server);
  const auto platform = platform::current_platform();
  auto ok = index.find_package_version("ok", platform, semver::VersionReq());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->to_string(), "ok-p-1.2.3");
  EXPECT_EQ(ok->name, "ok");
  EXPECT_EQ(index.find_package_version("gone", platform, {}).error().kind(), RegistryErrorKind::PackageNotFoundInRegistry);
  auto boom = index.find_package_version("boom", platform, {}).error();
  ASSERT_EQ(boom.kind(), RegistryErrorKind::RequestError);
  EXPECT_EQ(boom.request()->content, "exploded");
  EXPECT_EQ(boom.request()->reason, "Internal Server Error");
  EXPECT_EQ(index.find_package_version("bad", platform, {}).error().kind(), RegistryErrorKind::GenericCargoError);
  EXPECT_EQ(index.find_package_version("none", platform, {}).error().kind(), RegistryErrorKind::PackageIndexFile);
}

TEST(LatestVersions, EmptySetStillMakesItsOneRequest) {
  Server server;
  server.answers["https://h.example/artifactory/a/b/" + P + "/index.json"] = {200, R"({"packages": {}})"};
  auto index = make_index(server);
  auto latest = index.latest_versions({}, platform::current_platform());
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->empty());
  EXPECT_EQ(server.sent.size(), 1U);
}

TEST(Token, GoesOnlyToTheIndexOrigin) {
  Server server;
  auto index = make_index(server, "https://h.example/artifactory", {}, "tok");
  for (const char* url : {"https://h.example/x", "https://h.example:443/y", "https://other.example/x",
                          "https://h.example:8443/x"}) {
    (void)http_get(index, url);
  }
  ASSERT_EQ(server.sent.size(), 4U);
  std::vector<bool> with_token;
  for (const Sent& s : server.sent) with_token.push_back(!s.headers.empty());
  EXPECT_EQ(with_token, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(server.sent[0].headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer tok"}));
}

TEST(Token, AnIndexWithATokenSendsNothingOverPlainHttp) {
  Server server;
  auto index = make_index(server, "https://h.example/artifactory", {}, "tok");
  // Not even to another origin, where the token would not go: its download
  // address is the index's all the same.
  for (const char* url : {"http://h.example/x", "http://other.example/x"}) {
    auto e = http_get(index, url).error();
    EXPECT_EQ(e.kind(), RegistryErrorKind::HttpError);
    EXPECT_NE(e.message().find("Refusing to send a token over plain HTTP to '" + std::string(url) + "'"),
              std::string::npos)
        << e.message();
  }
  EXPECT_TRUE(server.sent.empty());
  auto without = make_index(server, "http://h.example/artifactory");
  (void)http_get(without, "http://h.example/x");
  EXPECT_EQ(server.sent.size(), 1U);
}

TEST(HttpGet, AddressesTheClientRefusesAreUrlErrors) {
  Server server;
  auto index = make_index(server);
  auto e = http_get(index, "ftp://h.example/x").error();
  EXPECT_EQ(e.kind(), RegistryErrorKind::UrlError);
  EXPECT_EQ(e.message(), "Invalid Url unsupported scheme `ftp`");
  EXPECT_TRUE(server.sent.empty());
}

}  // namespace
}  // namespace tolvane::registry

namespace tolvane::registry {
namespace {

TEST(ContentLength, DigitsWithAnOptionalPlus) {
  EXPECT_EQ(parse_content_length("1000"), 1000U);
  EXPECT_EQ(parse_content_length("+1000"), 1000U);
  EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615ULL);
  for (const char* bad : {"", "+", "1,000", "-5", " 1", "1 ", "0x10", "18446744073709551616", "++1"}) {
    EXPECT_FALSE(parse_content_length(bad)) << bad;
  }
}

TEST(DownloadPercent, SinglePrecisionTruncatedAndSaturated) {
  EXPECT_EQ(download_percent(300, 1000), 30U);
  EXPECT_EQ(download_percent(600, 1000), 60U);
  EXPECT_EQ(download_percent(1000, 1000), 100U);
  EXPECT_EQ(download_percent(9, 1000), 0U);
  EXPECT_EQ(download_percent(2000, 1000), 200U);
  EXPECT_EQ(download_percent(1, 0), 4294967295U);
}

}  // namespace
}  // namespace tolvane::registry
