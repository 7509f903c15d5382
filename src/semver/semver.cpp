/*
 * Parses, orders, matches and prints semantic versions and version requirements. The reading
 * helpers take the remaining text by reference, remove what they accept from its front and leave
 * the rest to the next step, so the order of the calls is the grammar. A Pos value goes with them
 * to name the part at fault in error messages. VersionReq::parse runs parse_comparator once per
 * comma-separated piece; matching then needs every comparator to accept the version and applies a
 * separate rule for pre-releases on top.
 */
#include "semver/semver.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/ascii.h"

namespace tolvane::semver {
namespace {

// Names a part of a version for error texts; in identifiers it also selects the leading-zero rule,
// which applies to Pre only.
enum class Pos { Major, Minor, Patch, Pre, Build };

std::string_view pos_name(Pos pos) {
  switch (pos) {
    case Pos::Major: return "major version number";
    case Pos::Minor: return "minor version number";
    case Pos::Patch: return "patch version number";
    case Pos::Pre: return "pre-release identifier";
    case Pos::Build: return "build metadata";
  }
  return "";
}

// Shows one byte, not one character: for a UTF-8 "é" the message has its first byte, '\xc3'. The
// casts are needed because plain char may be signed, which would make such bytes negative.
std::string quoted(char c) {
  if (c == '\0') return "'\\0'";
  if (c == '\'') return "'\\''";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
    return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
  return fmt::format("'{}'", c);
}

base::Error unexpected_end(Pos pos) {
  return base::Error(fmt::format("unexpected end of input while parsing {}", pos_name(pos)));
}
base::Error unexpected_char(Pos pos, char c) {
  return base::Error(fmt::format("unexpected character {} while parsing {}", quoted(c), pos_name(pos)));
}
base::Error unexpected_char_after(Pos pos, char c) {
  return base::Error(fmt::format("unexpected character {} after {}", quoted(c), pos_name(pos)));
}

using base::is_digit;

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads a number without leading zeros from the front of `text`.
base::Result<std::uint64_t> numeric(std::string_view& text, Pos pos) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  if (n == 0) {
    if (text.empty()) return base::fail(unexpected_end(pos));
    return base::fail(unexpected_char(pos, text[0]));
  }
  // A lone "0" is valid, "01" is not.
  if (text[0] == '0' && n > 1) return base::fail(fmt::format("invalid leading zero in {}", pos_name(pos)));
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + n, value);
  // The range holds only digits, so overflow is the one way to fail: 18446744073709551615 is
  // accepted, 18446744073709551616 is not.
  if (ec != std::errc()) return base::fail(fmt::format("value of {} exceeds u64::MAX", pos_name(pos)));
  (void)ptr;
  // The text moves on only after success, so the error paths leave it where it was.
  text.remove_prefix(n);
  return value;
}

// Here pos is the part before the dot: "1" alone fails with "unexpected end of input while parsing
// major version number".
base::Status dot(std::string_view& text, Pos pos) {
  if (text.empty()) return base::fail(unexpected_end(pos));
  if (text[0] != '.') return base::fail(unexpected_char_after(pos, text[0]));
  text.remove_prefix(1);
  return {};
}

// Also true for an empty string, so callers must make sure that the identifier has at least one
// character.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Keeps empty segments, which is how identifiers notices "a..b", ".a" and "a."; an empty text
// gives one empty segment. The views point into the caller's storage and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dotpos = text.find('.', start);
    if (dotpos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dotpos - start));
    start = dotpos + 1;
  }
}

// Reads identifiers up to the first character that cannot be part of them.
base::Result<std::string> identifiers(std::string_view& text, Pos pos) {
  std::size_t n = 0;
  while (n < text.size() && (is_ident_char(text[n]) || text[n] == '.')) ++n;
  const std::string_view ids = text.substr(0, n);
  if (ids.empty()) {
    // "1.2.3-" ends up here with nothing left, while "1.2.3-+b" fails below on the '+'.
    if (text.empty()) return base::fail(fmt::format("empty identifier segment in {}", pos_name(pos)));
    return base::fail(unexpected_char(pos, text[0]));
  }
  for (std::string_view id : split_dots(ids)) {
    if (id.empty()) return base::fail(fmt::format("empty identifier segment in {}", pos_name(pos)));
    // In a pre-release "01" is refused, but "0" and "0a" pass. In build metadata "01" passes too.
    if (pos == Pos::Pre && id.size() > 1 && id[0] == '0' && all_digits(id))
      return base::fail(fmt::format("invalid leading zero in {}", pos_name(pos)));
  }
  text.remove_prefix(n);
  return std::string(ids);
}

// Compares digits as text, so identifiers too long for 64 bits still order correctly. Once zeros
// are stripped the longer number is the greater, which puts 9 before 10, and equal lengths compare
// digit by digit. Equal values are ranked by their zeros, "1" before "01", so that only identical
// texts compare equal, as operator== on the text demands.
std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
  // Both are digits only; leading zeros are allowed in build metadata.
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  const std::string_view sa = strip(a);
  const std::string_view sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (const int c = sa.compare(sb); c != 0) return c <=> 0;
  return a.size() <=> b.size();
}

// The first differing pair decides; if all shared pairs are equal, the text with more identifiers
// is greater. This gives alpha < alpha.1 < alpha.beta < beta.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto pa = split_dots(a);
  const auto pb = split_dots(b);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    const bool na = all_digits(pa[i]);
    const bool nb = all_digits(pb[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numeric_text(pa[i], pb[i]);
    } else if (na != nb) {
      // Numeric identifiers rank below alphanumeric ones.
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      // Byte order, so upper case comes before lower case: "RC" ranks below "alpha".
      c = pa[i].compare(pb[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return pa.size() <=> pb.size();
}

// Requires all three numbers, unlike parse_comparator, and leaves a following "-PRE" or "+BUILD"
// in text for Version::parse.
base::Result<Version> parse_version_prefix(std::string_view& text) {
  Version v;
  auto major = numeric(text, Pos::Major);
  if (!major) return base::fail(major.error());
  if (auto s = dot(text, Pos::Major); !s) return base::fail(s.error());
  auto minor = numeric(text, Pos::Minor);
  if (!minor) return base::fail(minor.error());
  if (auto s = dot(text, Pos::Minor); !s) return base::fail(s.error());
  auto patch = numeric(text, Pos::Patch);
  if (!patch) return base::fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace

// Expects the text without its separating dash: '-' is an identifier character, so a dash passed
// in would become part of the first identifier.
base::Result<Prerelease> Prerelease::parse(std::string_view text) {
  Prerelease p;
  if (text.empty()) return p;
  auto ids = identifiers(text, Pos::Pre);
  if (!ids) return base::fail(ids.error());
  // identifiers stops quietly at a foreign character, so the leftover has to be checked: "a+b"
  // stops at the '+'.
  if (!text.empty()) return base::fail(unexpected_char_after(Pos::Pre, text[0]));
  p.text_ = std::move(*ids);
  return p;
}

// The empty cases come first because they reverse the usual rule that the shorter list ranks
// lower: 1.0.0-rc is below 1.0.0.
std::strong_ordering Prerelease::operator<=>(const Prerelease& other) const {
  if (text_.empty() && other.text_.empty()) return std::strong_ordering::equal;
  if (text_.empty()) return std::strong_ordering::greater;
  if (other.text_.empty()) return std::strong_ordering::less;
  return compare_identifiers(text_, other.text_);
}

base::Result<BuildMetadata> BuildMetadata::parse(std::string_view text) {
  BuildMetadata b;
  if (text.empty()) return b;
  auto ids = identifiers(text, Pos::Build);
  if (!ids) return base::fail(ids.error());
  if (!text.empty()) return base::fail(unexpected_char_after(Pos::Build, text[0]));
  b.text_ = std::move(*ids);
  return b;
}

// Treats the empty case the opposite way to Prerelease: 1.0.0 is below 1.0.0+1.
std::strong_ordering BuildMetadata::operator<=>(const BuildMetadata& other) const {
  if (text_.empty() && other.text_.empty()) return std::strong_ordering::equal;
  if (text_.empty()) return std::strong_ordering::less;
  if (other.text_.empty()) return std::strong_ordering::greater;
  return compare_identifiers(text_, other.text_);
}

base::Result<Version> Version::parse(std::string_view text) {
  if (text.empty()) return base::fail("empty string, expected a semver version");
  auto v = parse_version_prefix(text);
  if (!v) return v;
  // The pre-release must be tried before the build metadata, since a dash may also occur inside
  // the latter: "1.2.3+a-b" has the build "a-b" and no pre-release.
  if (!text.empty() && text[0] == '-') {
    text.remove_prefix(1);
    auto ids = identifiers(text, Pos::Pre);
    if (!ids) return base::fail(ids.error());
    auto pre = Prerelease::parse(*ids);
    if (!pre) return base::fail(pre.error());
    v->pre = std::move(*pre);
  }
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    auto ids = identifiers(text, Pos::Build);
    if (!ids) return base::fail(ids.error());
    auto build = BuildMetadata::parse(*ids);
    if (!build) return base::fail(build.error());
    v->build = std::move(*build);
  }
  if (!text.empty()) {
    // Picks the last part that was read, so "1.2.3 " reports the blank as coming after the patch
    // version number.
    const Pos after = !v->build.empty() ? Pos::Build : !v->pre.empty() ? Pos::Pre : Pos::Patch;
    return base::fail(unexpected_char_after(after, text[0]));
  }
  return v;
}

std::string Version::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre.as_str();
  if (!build.empty()) s += "+" + build.as_str();
  return s;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  if (auto c = pre <=> other.pre; c != 0) return c;
  return build <=> other.build;
}

// Goes through the ordering so that the two agree; build metadata therefore counts, and 1.0.0+a
// differs from 1.0.0+b.
bool Version::operator==(const Version& other) const { return (*this <=> other) == 0; }

// ---------------------------------------------------------------------------
// Requirements

namespace {

// An absent minor or patch accepts any number: "=1.2" takes 1.2.0 and 1.2.9. The pre-release must
// be identical even then, so 1.2.0-a is refused. Build metadata is ignored.
bool matches_exact(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  return v.pre == c.pre;
}

// A partial version stands for its whole range, and nothing inside that range is greater: ">1.2"
// refuses 1.2.9 and accepts 1.3.0.
bool matches_greater(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major > c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor > *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch > *c.patch;
  return v.pre > c.pre;
}

// Mirrors matches_greater: "<1.2" refuses 1.2.0 and accepts 1.1.9. "<1.2.3" accepts 1.2.3-a at
// this level, and VersionReq::matches then turns it down.
bool matches_less(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major < c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor < *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch < *c.patch;
  return v.pre < c.pre;
}

// Only the patch may grow, and only if one was given: "~1.2.3" accepts 1.2.9 but not 1.3.0, while
// "~1" accepts any 1.x release.
bool matches_tilde(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  return v.pre >= c.pre;
}

bool matches_caret(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  const std::uint64_t minor = *c.minor;
  // Without a patch, "^1.2" accepts 1.5.0, whereas "^0.2" stays within 0.2.x.
  if (!c.patch) return c.major > 0 ? v.minor >= minor : v.minor == minor;
  const std::uint64_t patch = *c.patch;
  if (c.major > 0) {
    if (v.minor != minor) return v.minor > minor;
    if (v.patch != patch) return v.patch > patch;
  } else if (minor > 0) {
    if (v.minor != minor) return false;
    if (v.patch != patch) return v.patch > patch;
  } else if (v.minor != minor || v.patch != patch) {
    return false;
  }
  // Reached only when all three numbers are equal, so the pre-release decides.
  return v.pre >= c.pre;
}

// A comparator lacking minor or patch can't qualify, because an empty optional is unequal to every
// number.
bool pre_is_compatible(const Comparator& c, const Version& v) {
  return c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty();
}

void skip_blanks(std::string_view& text) {
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t')) text.remove_prefix(1);
}

bool is_wildcard_char(char c) { return c == '*' || c == 'x' || c == 'X'; }

// One version component: a number, or a wildcard (returned as nothing).
base::Result<std::optional<std::uint64_t>> component(std::string_view& text, Pos pos) {
  if (!text.empty() && is_wildcard_char(text[0])) {
    text.remove_prefix(1);
    return std::optional<std::uint64_t>();
  }
  auto n = numeric(text, pos);
  if (!n) return base::fail(n.error());
  return std::optional<std::uint64_t>(*n);
}

struct Parsed {
  std::optional<Comparator> comparator;  // nothing for a lone "*"
};

base::Result<Parsed> parse_comparator(std::string_view& text) {
  Comparator c;
  // Remembers whether an operator was written, since that decides at the end between the given
  // operator and the default of Caret or Wildcard.
  bool has_op = true;
  // The two-character operators have to be tested before ">" and "<", which are their prefixes.
  if (text.starts_with(">=")) {
    c.op = Op::GreaterEq, text.remove_prefix(2);
  } else if (text.starts_with("<=")) {
    c.op = Op::LessEq, text.remove_prefix(2);
  } else if (text.starts_with("=")) {
    c.op = Op::Exact, text.remove_prefix(1);
  } else if (text.starts_with(">")) {
    c.op = Op::Greater, text.remove_prefix(1);
  } else if (text.starts_with("<")) {
    c.op = Op::Less, text.remove_prefix(1);
  } else if (text.starts_with("~")) {
    c.op = Op::Tilde, text.remove_prefix(1);
  } else if (text.starts_with("^")) {
    c.op = Op::Caret, text.remove_prefix(1);
  } else {
    has_op = false;
  }
  skip_blanks(text);

  // A wildcard major stands for every version only on its own: after an
  // operator (">*", "=x") it would turn "less than anything" into "anything".
  if (has_op && !text.empty() && is_wildcard_char(text[0])) return base::fail(unexpected_char(Pos::Major, text[0]));
  auto major = component(text, Pos::Major);
  if (!major) return base::fail(major.error());
  if (!*major) {
    // "*" stands for every version.
    skip_blanks(text);
    // Nothing may follow a wildcard major: "*.1" and "*.*" are both refused here.
    if (!text.empty() && text[0] == '.') return base::fail("unexpected character after wildcard in version req");
    return Parsed{};
  }
  c.major = **major;
  bool wildcard = false;
  if (!text.empty() && text[0] == '.') {
    text.remove_prefix(1);
    auto minor = component(text, Pos::Minor);
    if (!minor) return base::fail(minor.error());
    if (!*minor) {
      wildcard = true;
      // "1.*.*" is the same as "1.*"; a number after a wildcard is not.
      if (text.size() >= 2 && text[0] == '.' && is_wildcard_char(text[1])) text.remove_prefix(2);
    } else {
      c.minor = **minor;
      if (!text.empty() && text[0] == '.') {
        text.remove_prefix(1);
        auto patch = component(text, Pos::Patch);
        if (!patch) return base::fail(patch.error());
        if (!*patch) {
          wildcard = true;
        } else {
          c.patch = **patch;
        }
      }
    }
  }
  if (wildcard) {
    // Refuses "1.*.5"; for "1.*.*" the second wildcard has already been removed.
    if (!text.empty() && text[0] == '.') return base::fail("unexpected character after wildcard in version req");
    // After a written operator the wildcard merely leaves the number absent, so ">1.*" means the
    // same as ">1".
    if (!has_op) c.op = Op::Wildcard;
  } else if (c.patch && !text.empty() && text[0] == '-') {
    // Only a full version can carry a pre-release. After "1.2" a dash stays in the text, and
    // VersionReq::parse reports it as a missing comma.
    text.remove_prefix(1);
    auto ids = identifiers(text, Pos::Pre);
    if (!ids) return base::fail(ids.error());
    auto pre = Prerelease::parse(*ids);
    if (!pre) return base::fail(pre.error());
    c.pre = std::move(*pre);
  }
  if (!wildcard && c.patch && !text.empty() && text[0] == '+') {
    // Build metadata is allowed and has no effect on matching.
    text.remove_prefix(1);
    auto ids = identifiers(text, Pos::Build);
    // The identifiers are checked and then dropped, so to_string does not give them back.
    if (!ids) return base::fail(ids.error());
  }
  if (!has_op && !wildcard) c.op = Op::Caret;
  return Parsed{c};
}

}  // namespace

bool Comparator::matches(const Version& v) const {
  switch (op) {
    case Op::Exact:
    case Op::Wildcard: return matches_exact(*this, v);
    case Op::Greater: return matches_greater(*this, v);
    // Both tests are needed for partial versions: with ">=1.2", 1.2.5 passes as exact and 1.3.0 as
    // greater, since matches_greater refuses everything within 1.2.
    case Op::GreaterEq: return matches_exact(*this, v) || matches_greater(*this, v);
    case Op::Less: return matches_less(*this, v);
    case Op::LessEq: return matches_exact(*this, v) || matches_less(*this, v);
    case Op::Tilde: return matches_tilde(*this, v);
    case Op::Caret: return matches_caret(*this, v);
  }
  return false;
}

// Writes the default operator out, so "1.2.3" is printed as "^1.2.3", while "1.*" stays "1.*". A
// patch is printed only after a minor, and a pre-release only after a patch.
std::string Comparator::to_string() const {
  std::string s;
  switch (op) {
    case Op::Exact: s = "="; break;
    case Op::Greater: s = ">"; break;
    case Op::GreaterEq: s = ">="; break;
    case Op::Less: s = "<"; break;
    case Op::LessEq: s = "<="; break;
    case Op::Tilde: s = "~"; break;
    case Op::Caret: s = "^"; break;
    case Op::Wildcard: break;
  }
  s += std::to_string(major);
  if (minor) {
    s += "." + std::to_string(*minor);
    if (patch) {
      s += "." + std::to_string(*patch);
      if (!pre.empty()) s += "-" + pre.as_str();
    } else if (op == Op::Wildcard) {
      s += ".*";
    }
  } else if (op == Op::Wildcard) {
    s += ".*";
  }
  return s;
}

base::Result<VersionReq> VersionReq::parse(std::string_view text) {
  skip_blanks(text);
  if (text.empty()) return base::fail("empty string, expected a semver version");
  std::vector<Comparator> comparators;
  // A lone "*" adds no comparator, so its presence has to be recorded separately.
  bool star = false;
  std::size_t count = 0;
  for (;;) {
    skip_blanks(text);
    auto parsed = parse_comparator(text);
    if (!parsed) return base::fail(parsed.error());
    ++count;
    if (parsed->comparator) {
      comparators.push_back(*parsed->comparator);
    } else {
      star = true;
    }
    skip_blanks(text);
    if (text.empty()) break;
    if (text[0] != ',') {
      // Works out the last part read, for the message: "1.2 3" gives "expected comma after minor
      // version number, found '3'".
      const Pos pos = comparators.empty() || !parsed->comparator ? Pos::Major
                      : !parsed->comparator->minor                ? Pos::Major
                      : !parsed->comparator->patch                ? Pos::Minor
                      : parsed->comparator->pre.empty()           ? Pos::Patch
                                                                  : Pos::Pre;
      return base::fail(fmt::format("expected comma after {}, found {}", pos_name(pos), quoted(text[0])));
    }
    text.remove_prefix(1);
    skip_blanks(text);
    // A trailing comma is an error: "1.2," ends here.
    if (text.empty()) return base::fail("unexpected end of input while parsing major version number");
  }
  // Tested after the loop so that "*, 1.2" and "1.2, *" fail alike.
  if (star && count > 1) return base::fail("wildcard req (*) must be the only comparator in the version req");
  return VersionReq(std::move(comparators));
}

bool VersionReq::matches(const Version& v) const {
  for (const Comparator& c : comparators_) {
    if (!c.matches(v)) return false;
  }
  if (v.pre.empty()) return true;
  // Keeps pre-releases out of ordinary ranges: 1.1.0-a satisfies the comparator ">=1.0.0" but is
  // refused here, whereas ">=1.1.0-a" lets it through. With no comparators any_of is false, so "*"
  // accepts no pre-release.
  return std::any_of(comparators_.begin(), comparators_.end(),
                     [&](const Comparator& c) { return pre_is_compatible(c, v); });
}

std::string VersionReq::to_string() const {
  // An empty list is how "*" is stored, so it is printed that way again.
  if (comparators_.empty()) return "*";
  std::string s;
  for (std::size_t i = 0; i < comparators_.size(); ++i) {
    if (i > 0) s += ", ";
    s += comparators_[i].to_string();
  }
  return s;
}

}  // namespace tolvane::semver
