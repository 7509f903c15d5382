/*
 * Tests parsing, ordering, matching and printing of semantic versions and version requirements,
 * mostly through tables. Match cases pair a requirement with a version and the expected answer;
 * order cases are ascending chains compared neighbour by neighbour. Error cases fix the exact
 * message for malformed input, separately for versions and requirements, since the two share much
 * of their wording but differ in wildcards, operators and commas. The display tests show which
 * details of the input survive printing.
 */
#include "semver/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::semver {
namespace {

// Reports unparsable text as a non-fatal failure and goes on with a default Version, so a typo in
// a table shows up with its text and does not crash the test.
Version v(const std::string& text) {
  auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().message());
  return parsed.value_or(Version{});
}

// One row: whether the requirement req admits version.
struct MatchCase {
  const char* req;
  const char* version;
  bool matches;
};

// operators x partial versions x 0.x carets x the pre-release gate
const MatchCase MATCH_CASES[] = {
    // bare version = caret
    {"1.2.3", "1.2.3", true},
    {"1.2.3", "1.9.0", true},
    {"1.2.3", "2.0.0", false},
    {"1.2.3", "1.2.2", false},
    {"1.2", "1.2.0", true},
    {"1.2", "1.99.0", true},
    {"1", "1.0.0", true},
    {"1", "2.0.0", false},
    // caret with 0.x
    {"^0.2.3", "0.2.3", true},
    {"^0.2.3", "0.2.9", true},
    {"^0.2.3", "0.3.0", false},
    {"^0.0.3", "0.0.3", true},
    {"^0.0.3", "0.0.4", false},
    {"^0.0", "0.0.7", true},
    {"^0.0", "0.1.0", false},
    {"^0", "0.9.9", true},
    {"^0", "1.0.0", false},
    {"^0.2", "0.2.5", true},
    {"^0.2", "0.3.0", false},
    // exact, full and partial
    {"=1.2.3", "1.2.3", true},
    {"=1.2.3", "1.2.4", false},
    {"=1.2", "1.2.0", true},
    {"=1.2", "1.2.9", true},
    {"=1.2", "1.3.0", false},
    {"=1", "1.7.0", true},
    {"=1", "2.0.0", false},
    {"=1.2.3-beta.1", "1.2.3-beta.1", true},
    {"=1.2.3+build", "1.2.3", true},
    // greater / less, full and partial
    {">1.2.3", "1.2.4", true},
    {">1.2.3", "1.2.3", false},
    {">1.2", "1.2.9", false},
    {">1.2", "1.3.0", true},
    {">1", "1.9.9", false},
    {">1", "2.0.0", true},
    {">=1.2.3", "1.2.3", true},
    {">=1.2", "1.2.0", true},
    {">=1", "0.9.9", false},
    {"<1.2.3", "1.2.2", true},
    {"<1.2.3", "1.2.3", false},
    {"<1.2", "1.1.9", true},
    {"<1.2", "1.2.0", false},
    {"<1", "0.9.9", true},
    {"<=1.2.3", "1.2.3", true},
    {"<=1.2", "1.2.9", true},
    {"<=1.2", "1.3.0", false},
    {"<=1", "1.9.0", true},
    {"<=1", "2.0.0", false},
    // tilde
    {"~1.2.3", "1.2.9", true},
    {"~1.2.3", "1.3.0", false},
    {"~1.2.3", "1.2.2", false},
    {"~1.2", "1.2.0", true},
    {"~1.2", "1.3.0", false},
    {"~1", "1.9.0", true},
    {"~1", "2.0.0", false},
    // wildcards
    {"*", "0.0.1", true},
    {"*", "9.9.9", true},
    {"x", "3.0.0", true},
    {"1.*", "1.5.0", true},
    {"1.*", "2.0.0", false},
    {"1.2.*", "1.2.7", true},
    {"1.2.X", "1.3.0", false},
    {"1.x.x", "1.0.0", true},
    // several comparators
    {">=1.2, <1.5", "1.4.9", true},
    {">=1.2, <1.5", "1.5.0", false},
    {" >= 1.2 , < 2 ", "1.9.0", true},
    // the pre-release gate
    {"*", "1.0.0-alpha", false},
    {">=1.0.0", "1.1.0-alpha", false},
    {"1.2.3", "1.2.3-alpha", false},
    {"^1.2.3-alpha", "1.2.3-alpha", true},
    {"^1.2.3-alpha", "1.2.3-beta", true},
    {"^1.2.3-alpha", "1.2.3", true},
    {"^1.2.3-alpha", "1.2.4-beta", false},
    {"^1.2.3-beta", "1.2.3-alpha", false},
    {">=1.2.3-alpha, <2", "1.2.3-rc.1", true},
    {">=1.2.3-alpha, <2", "1.3.0-rc.1", false},
    {"~1.2.3-alpha", "1.2.3-alpha.2", true},
    {"=1.2", "1.2.0-alpha", false},
    {"<1.2.3-rc.1", "1.2.3-beta", true},
};

TEST(VersionReq, MatchesTable) {
  for (const MatchCase& c : MATCH_CASES) {
    auto req = VersionReq::parse(c.req);
    // An unparsable requirement ends the test, because req is dereferenced next; a wrong match is
    // recorded and the loop continues.
    ASSERT_TRUE(req.has_value()) << c.req << ": " << req.error().message();
    EXPECT_EQ(req->matches(v(c.version)), c.matches) << c.req << " vs " << c.version;
  }
}

// This is a total order, stricter than semver precedence: build metadata counts, so 1.0.0 and
// 1.0.0+1 are neither equal nor tied. Numeric identifiers compare as numbers, which puts 1.0.0-2
// before 1.0.0-10.
TEST(Version, OrderChains) {
  const std::vector<std::vector<std::string>> chains = {
      {"0.0.1", "0.1.0", "0.1.1", "1.0.0", "1.0.10", "1.2.0", "10.0.0"},
      // pre-release below its release; identifiers compared numerically,
      // then numeric below alphanumeric, then by count
      {"1.0.0-0", "1.0.0-2", "1.0.0-10", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
       "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      // build metadata: absent lowest, then ordered
      {"1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+a", "1.0.0+a.1", "1.0.0+b", "1.0.1-alpha"},
  };
  for (const auto& chain : chains) {
    // Written as i + 1 < size, not i < size - 1, which would wrap around for an empty chain.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      EXPECT_LT(v(chain[i]), v(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
      // Checked in both directions and for inequality, so that the operators have to agree with
      // each other.
      EXPECT_GT(v(chain[i + 1]), v(chain[i]));
      EXPECT_NE(v(chain[i]), v(chain[i + 1]));
    }
  }
  EXPECT_EQ(v("1.2.3-rc.1+b"), v("1.2.3-rc.1+b"));
}

TEST(Version, ParseAndDisplay) {
  const Version full = v("1.2.3-rc.1+build.5");
  EXPECT_EQ(full.major, 1u);
  EXPECT_EQ(full.minor, 2u);
  EXPECT_EQ(full.patch, 3u);
  // The parts are stored without their '-' and '+' separators; to_string puts them back.
  EXPECT_EQ(full.pre.as_str(), "rc.1");
  EXPECT_EQ(full.build.as_str(), "build.5");
  EXPECT_EQ(full.to_string(), "1.2.3-rc.1+build.5");
  // Leading zeros are legal in build metadata and must survive printing, whereas the pre-release
  // 01 is refused in the next test.
  EXPECT_EQ(v("0.0.0+001").to_string(), "0.0.0+001");
}

TEST(Version, ParseErrors) {
  // The message names the part being read when the input went wrong. "8.1" ends while a dot is
  // still expected after the minor number, so it reports the minor number and not a missing patch.
  // The 20 nines exceed the largest 64-bit value, 18446744073709551615, and must be refused, not
  // wrapped.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty string, expected a semver version"},
      {"8.1", "unexpected end of input while parsing minor version number"},
      {"8", "unexpected end of input while parsing major version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1.2.3-a_b", "unexpected character '_' after pre-release identifier"},
      {"99999999999999999999.0.0", "value of major version number exceeds u64::MAX"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = Version::parse(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message(), message) << text;
  }
}

TEST(VersionReq, ParseErrors) {
  // A comma promises another comparator, so ">=1.2," fails at the end of input as if a major
  // number were missing. Without a comma, "1.2 1.3" fails at the first character of the second
  // version.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty string, expected a semver version"},
      {"=", "unexpected end of input while parsing major version number"},
      {"=latest", "unexpected character 'l' while parsing major version number"},
      {"=^1.2", "unexpected character '^' while parsing major version number"},
      {"=>=1.0", "unexpected character '>' while parsing major version number"},
      {"1.2 1.3", "expected comma after minor version number, found '1'"},
      {"*, 1.2", "wildcard req (*) must be the only comparator in the version req"},
      {"1.*.3", "unexpected character after wildcard in version req"},
      {">=1.2,", "unexpected end of input while parsing major version number"},
      // a wildcard major only stands alone, never after an operator
      {"=*", "unexpected character '*' while parsing major version number"},
      {"=x", "unexpected character 'x' while parsing major version number"},
      {"<*", "unexpected character '*' while parsing major version number"},
      {">= X", "unexpected character 'X' while parsing major version number"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = VersionReq::parse(text);
    // Fatal, because error() is read on the next line and exists only for a failed parse.
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message(), message) << text;
  }
}

TEST(VersionReq, Display) {
  // A partial version stays partial and is not padded to =1.2.0, which would match less.
  EXPECT_EQ(VersionReq::parse("=1.2")->to_string(), "=1.2");
  // Spaces after an operator are dropped, and comparators are joined with a comma and one space.
  EXPECT_EQ(VersionReq::parse(">= 1.2.3-rc.1, <2")->to_string(), ">=1.2.3-rc.1, <2");
  EXPECT_EQ(VersionReq::parse("1.2.*")->to_string(), "1.2.*");
  // A bare version is printed with the caret it implies, so the output can differ from the input
  // but means the same.
  EXPECT_EQ(VersionReq::parse("1.2")->to_string(), "^1.2");
  EXPECT_EQ(VersionReq::parse("*")->to_string(), "*");
  // A default requirement prints like a parsed "*".
  EXPECT_EQ(VersionReq().to_string(), "*");
}

}  // namespace
}  // namespace tolvane::semver
