#include <gtest/gtest.h>

#include "http/default_client.h"
#include "http/http.h"

namespace tolvane::http {
namespace {

TEST(CanonicalReason, StandardPhrasesOnly) {
  EXPECT_EQ(canonical_reason(200), "OK");
  EXPECT_EQ(canonical_reason(203), "Non-Authoritative Information");
  EXPECT_EQ(canonical_reason(404), "Not Found");
  EXPECT_EQ(canonical_reason(503), "Service Unavailable");
  EXPECT_EQ(canonical_reason(511), "Network Authentication Required");
  for (std::uint16_t code : {0, 99, 199, 299, 306, 599, 999}) EXPECT_FALSE(canonical_reason(code)) << code;
}

TEST(Uri, AcceptsHttpAddressesWithAHost) {
  auto uri = Uri::parse("HTTPS://Example.COM:443/a%20b?q=1#frag");
  ASSERT_TRUE(uri) << uri.error().message();
  EXPECT_EQ(uri->href(), "https://example.com/a%20b?q=1");
  EXPECT_EQ(uri->port(), 443);
  EXPECT_EQ(uri->origin(), "https://example.com:443");
  EXPECT_EQ(Uri::parse("http://127.0.0.1:8080/")->origin(), "http://127.0.0.1:8080");
  EXPECT_NE(Uri::parse("https://localhost:1/")->origin(), Uri::parse("https://127.0.0.1:1/")->origin());
}

TEST(Uri, RefusesOtherAddresses) {
  EXPECT_EQ(Uri::parse("ftp://example.com/x").error().message(), "unsupported scheme `ftp`");
  EXPECT_FALSE(Uri::parse("/relative/path"));
  EXPECT_FALSE(Uri::parse("mailto:someone@example.com"));
  EXPECT_FALSE(Uri::parse("https://"));
}

TEST(DefaultHttpRequest, MethodsAndBodiesMustFit) {
  DefaultHttpClientFactory factory;
  // Nothing listens on port 1: a request that went out would fail otherwise.
  auto uri = *Uri::parse("http://127.0.0.1:1/x");
  auto post = factory.create_request(HttpMethod::Post, uri)->send();
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().message(), "Sending POST request without body");
  EXPECT_EQ(post.error().variant(), BASIC_ERROR);
  EXPECT_EQ(factory.create_request(HttpMethod::Put, uri)->send().error().message(), "Sending PUT request without body");
  auto get = factory.create_request(HttpMethod::Get, uri)->send_with_body(nullptr);
  EXPECT_EQ(get.error().message(), "Sending body with GET request");
}

TEST(DefaultHttpRequest, HeadersThatWouldSplitTheRequestAreRefusedUnshown) {
  DefaultHttpClientFactory factory;
  auto uri = *Uri::parse("http://127.0.0.1:1/x");
  for (const char* token : {"abc\n", "a\rb", "a\x7f", "a\x01"}) {
    auto request = factory.create_request(HttpMethod::Get, uri);
    request->bearer_token(token);
    auto sent = request->send();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().variant(), REQUEST_ERROR);
    EXPECT_EQ(sent.error().message(), "Invalid value of the HTTP header `Authorization`: it holds a control character");
  }
  auto request = factory.create_request(HttpMethod::Get, uri);
  request->header("Bad Name", "v");
  EXPECT_EQ(request->send().error().message(), "Invalid HTTP header name");
}

TEST(DefaultHttpRequest, TabsAndHighBytesAreSendable) {
  DefaultHttpClientFactory factory;
  auto request = factory.create_request(HttpMethod::Get, *Uri::parse("http://127.0.0.1:1/x"));
  request->header("X-Value", "a\tb\xc3\xa9");
  auto sent = request->send();
  ASSERT_FALSE(sent);
  // Refused by the connection, not by the header check.
  EXPECT_EQ(sent.error().message().find("Invalid"), std::string::npos) << sent.error().message();
}

}  // namespace
}  // namespace tolvane::http
