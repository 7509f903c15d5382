/*
 * Checks which requests the default HTTP client refuses when they are sent, and with which error.
 * The tests create a factory, get a request for a loopback address from it, set headers where they
 * need them, and compare the error message of the result. Setting a bad header goes unremarked
 * here; the refusal comes out of send.
 */
#include <gtest/gtest.h>

#include "http/default_client.h"
#include "http/http.h"

namespace tolvane::http {
namespace {

TEST(DefaultHttpRequest, MethodsAndBodiesMustFit) {
  DefaultHttpClientFactory factory;
  // Nothing listens on port 1: a request that went out would fail otherwise.
  auto uri = *Uri::parse("http://127.0.0.1:1/x");
  auto post = factory.create_request(HttpMethod::Post, uri)->send();
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().message(), "Sending POST request without body");
  EXPECT_EQ(post.error().variant(), BASIC_ERROR);
  EXPECT_EQ(factory.create_request(HttpMethod::Put, uri)->send().error().message(), "Sending PUT request without body");
  // The call decides, not the content: a null body given to send_with_body is refused for GET all
  // the same.
  auto get = factory.create_request(HttpMethod::Get, uri)->send_with_body(nullptr);
  EXPECT_EQ(get.error().message(), "Sending body with GET request");
}

TEST(DefaultHttpRequest, HeadersThatWouldSplitTheRequestAreRefusedUnshown) {
  DefaultHttpClientFactory factory;
  auto uri = *Uri::parse("http://127.0.0.1:1/x");
  // Line feed, carriage return, DEL and a low control byte. The expected message names the header
  // and leaves the token out.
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
  // The bytes C3 A9 are the UTF-8 form of one letter, both above 0x7F.
  request->header("X-Value", "a\tb\xc3\xa9");
  auto sent = request->send();
  ASSERT_FALSE(sent);
  // Refused by the connection, not by the header check.
  EXPECT_EQ(sent.error().message().find("Invalid"), std::string::npos) << sent.error().message();
}

}  // namespace
}  // namespace tolvane::http
