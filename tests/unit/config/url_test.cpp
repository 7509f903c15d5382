// Hosts and file paths of the URL Standard's own tests: international domain
// names through UTS #46, "xn--" labels, full-width characters that map to an
// IPv4 address, and Windows drive letters in file URLs.

#include <gtest/gtest.h>

#include <string>

#include "config/idna.h"
#include "config/url.h"

namespace tolvane::config {
namespace {

std::expected<std::string, std::string> through_icu(std::string_view domain) {
  std::string out(domain.size() * 4 + 64, '\0');
  std::int64_t length = uts46_to_ascii(domain.data(), domain.size(), out.data(), out.size());
  if (length > static_cast<std::int64_t>(out.size())) {
    out.resize(static_cast<std::size_t>(length));
    length = uts46_to_ascii(domain.data(), domain.size(), out.data(), out.size());
  }
  if (length < 0) return std::unexpected("invalid international domain name");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

class UrlHosts : public ::testing::Test {
 protected:
  void SetUp() override { set_domain_to_ascii(&through_icu); }
  void TearDown() override { set_domain_to_ascii(nullptr); }
};

TEST_F(UrlHosts, StandardCases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Mapped by UTS #46, not only lower-cased.
      {"https://B\xC3\x9C" "CHER.example/artifactory", "https://xn--bcher-kva.example/artifactory"},
      {"https://fa\xC3\x9F.ExAmPlE/", "https://xn--fa-hia.example/"},
      {"http://\xEF\xBC\xA7\xEF\xBC\xAF.com", "http://go.com/"},
      {"http://www.foo\xE3\x80\x82" "bar.com", "http://www.foo.bar.com/"},
      {"http://\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD", "http://xn--6qqa088eba/"},
      {"http://a\xC2\xAD" "b/", "http://ab/"},
      {"http://a\xE2\x80\x8B" "b/", "http://ab/"},
      {"https://%E2%98%83.example/", "https://xn--n3h.example/"},
      // Labels already in ASCII form are checked and kept.
      {"http://xn--ls8h/", "http://xn--ls8h/"},
      {"http://XN--ZCA.example/", "http://xn--zca.example/"},
      // Full-width digits, dots and "x" name an IPv4 address.
      {"http://\xEF\xBC\x90\xEF\xBC\xB8\xEF\xBD\x83\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x95"
       "\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x91",
       "http://192.168.0.1/"},
      {"http://%30%78%63%30%2e%30%32%35%30.01%2e", "http://192.168.0.1/"},
      // Plain ASCII hosts are only lower-cased.
      {"http://Ex_Ample.COM/", "http://ex_ample.com/"},
      {"http://a..b/", "http://a..b/"},
      {"http://-x-.example/", "http://-x-.example/"},
      // Not special: the host is kept, percent-encoded.
      {"sc://fa\xC3\x9F.ExAmPlE/", "sc://fa%C3%9F.ExAmPlE/"},
      // Windows drive letters in file URLs.
      {"file:c:\\foo\\bar.html", "file:///c:/foo/bar.html"},
      {"file:/C|/", "file:///C:/"},
      {"file://C|/x", "file:///C:/x"},
      {"file:///C|/a", "file:///C:/a"},
      {"file:///C:/../../../", "file:///C:/"},
      {"file:///c:/a/b/../../..", "file:///c:/"},
      {"file://localhost/D:/x", "file:///D:/x"},
      {"file:///./y:", "file:///y:"},
      {"file:///a/C|/", "file:///a/C|/"},
  };
  for (const auto& [input, expected] : cases) {
    auto parsed = Url::parse(input);
    ASSERT_TRUE(parsed.has_value()) << input << ": " << parsed.error();
    EXPECT_EQ(parsed->href(), expected) << input;
  }
}

TEST_F(UrlHosts, StandardFailures) {
  const std::string_view failures[] = {
      "http://\xC2\xAD/",                  // maps to nothing: empty host
      "http://\xEF\xB7\x90zyx.com",        // a noncharacter
      "http://%ef%b7%90zyx.com",
      "http://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com",  // full-width "%41" maps to a forbidden "%"
      "http://%ef%bc%85%ef%bc%94%ef%bc%91.com",
      "http://xn--/",
      "http://xn--a/",
      "http://a.b.c.xn--pokxncvks",
      "http://10.0.0.XN--pokxncvks",
      "http://a\xFF.example/",              // not UTF-8 after percent-decoding
      "http://%ff.example/",
      "http://\xEF\xBC\x91\xEF\xBC\x8E\xEF\xBC\x92\xEF\xBC\x8E\xEF\xBC\x93\xEF\xBC\x8E\xEF\xBC\x94\xEF\xBC\x8E"
      "\xEF\xBC\x95",                       // five full-width numbers: not an IPv4 address
      "http://\xD7\x90" "a.example/",       // a right-to-left label mixed with a Latin letter
  };
  for (std::string_view input : failures) {
    auto parsed = Url::parse(input);
    EXPECT_FALSE(parsed.has_value()) << input << " parsed as " << parsed->href();
  }
}

TEST(UrlHostsWithoutTables, InternationalNamesAreRefusedAsciiNamesStillParse) {
  set_domain_to_ascii(nullptr);
  auto idn = Url::parse("https://b\xC3\xBC" "cher.example/");
  ASSERT_FALSE(idn.has_value());
  EXPECT_EQ(idn.error(), "invalid international domain name");
  EXPECT_FALSE(Url::parse("https://xn--bcher-kva.example/").has_value());
  EXPECT_EQ(Url::parse("https://Plain.Example/x").value().href(), "https://plain.example/x");
}

}  // namespace
}  // namespace tolvane::config
