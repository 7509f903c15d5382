/*
 * Pins which status codes have a standard reason phrase, and how an address is normalised or
 * refused when it is parsed.
 */
#include <gtest/gtest.h>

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
  // Scheme and host are lowercased, the default port 443 and the fragment are dropped, and `%20`
  // stays encoded; the origin below still spells the port out.
  EXPECT_EQ(uri->href(), "https://example.com/a%20b?q=1");
  EXPECT_EQ(uri->port(), 443);
  EXPECT_EQ(uri->origin(), "https://example.com:443");
  EXPECT_EQ(Uri::parse("http://127.0.0.1:8080/")->origin(), "http://127.0.0.1:8080");
  // Origins are compared by host text, so a name and the loopback address it usually resolves to
  // stay different.
  EXPECT_NE(Uri::parse("https://localhost:1/")->origin(), Uri::parse("https://127.0.0.1:1/")->origin());
}

TEST(Uri, RefusesOtherAddresses) {
  EXPECT_EQ(Uri::parse("ftp://example.com/x").error().message(), "unsupported scheme `ftp`");
  EXPECT_FALSE(Uri::parse("/relative/path"));
  EXPECT_FALSE(Uri::parse("mailto:someone@example.com"));
  EXPECT_FALSE(Uri::parse("https://"));
}

}  // namespace
}  // namespace tolvane::http
