/*
 * Covers how a resolved package is written as text and which requests may carry the index's token.
 * The token tests send requests through http_get and then read the server's record, where a
 * non-empty header list means that the token went out. Refused requests must leave that record
 * empty, so a refusal has to happen before sending.
 */
#include <gtest/gtest.h>

#include "fake_index.h"
#include "registry/artifactory.h"

namespace tolvane::registry {
namespace {

TEST(ResolvedPackageText, NameHyphenVersion) {
  Server server;
  // The pre-release part brings a second hyphen into the text, so the name cannot be recovered by
  // splitting at the last one.
  auto version = semver::Version::parse("1.0.0-beta.1");
  ASSERT_TRUE(version);
  IndexEntry entry{"a", *version, "c", false};
  const ResolvedPackage p{entry, "a", platform::current_platform()};
  EXPECT_EQ(p.to_string(), "a-1.0.0-beta.1");
  EXPECT_EQ(p.file_name(), "a-1.0.0-beta.1.tar.gz");
}

TEST(Token, GoesOnlyToTheIndexOrigin) {
  Server server;
  auto index = make_index(server, "https://h.example/artifactory", {}, "tok");
  // Port 443 is the default for https, so the second address has the same origin as the base;
  // another host or port 8443 does not.
  for (const char* url : {"https://h.example/x", "https://h.example:443/y", "https://other.example/x",
                          "https://h.example:8443/x"}) {
    (void)http_get(index, url);
  }
  ASSERT_EQ(server.sent.size(), 4U);
  std::vector<bool> with_token;
  // No other header is added to these requests, so any header at all stands for the token.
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
  // Without a token there is nothing to protect, and the same plain address is sent.
  auto without = make_index(server, "http://h.example/artifactory");
  (void)http_get(without, "http://h.example/x");
  EXPECT_EQ(server.sent.size(), 1U);
}

TEST(HttpGet, AddressesTheClientRefusesAreUrlErrors) {
  Server server;
  auto index = make_index(server);
  // The scheme is refused before a request exists, so the record stays empty and the kind differs
  // from the HttpError of the token refusal.
  auto e = http_get(index, "ftp://h.example/x").error();
  EXPECT_EQ(e.kind(), RegistryErrorKind::UrlError);
  EXPECT_EQ(e.message(), "Invalid Url unsupported scheme `ftp`");
  EXPECT_TRUE(server.sent.empty());
}

}  // namespace
}  // namespace tolvane::registry
