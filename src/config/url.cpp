/*
 * Parses absolute URL text into its parts and rebuilds one normalised string from them.
 * `Url::parse` cleans the input, reads the scheme, then cuts host, path, query and fragment in
 * turn off the front of one string_view, so each step must leave `rest` at the start of the next
 * part. Helpers return their failure as text in a std::expected, and the first one ends the parse.
 * The only shared state is the atomic pointer to the international domain function, which must be
 * installed before such domains can be parsed. `serialise` runs last, because `display` cuts up
 * the string it builds.
 */
#include "config/url.h"

#include <array>
#include <atomic>
#include <cstdio>

#include "base/ascii.h"
#include "base/redact.h"
#include "base/utf8.h"

namespace tolvane::config {

namespace {

using Failure = std::unexpected<std::string>;

constexpr std::string_view NO_BASE = "relative URL without a base";
constexpr std::string_view EMPTY_HOST = "empty host";
constexpr std::string_view BAD_PORT = "invalid port number";
constexpr std::string_view BAD_IPV4 = "invalid IPv4 address";
constexpr std::string_view BAD_IPV6 = "invalid IPv6 address";
constexpr std::string_view BAD_DOMAIN_CHAR = "invalid domain character";
constexpr std::string_view BAD_IDN = "invalid international domain name";

// Returns a std::unexpected, which converts to whichever std::expected the caller returns, be it a
// string, an `Ipv6Address`, an `Authority` or a `Url`.
Failure failure(std::string_view text) { return Failure(std::string(text)); }

using base::hex_value;
using base::is_alpha;
using base::is_digit;
using base::to_lower;

// None means the scheme has no default, so `parse_authority` keeps whatever port was written.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Tells whether a byte must be escaped in the given part of a URL. "%" is in none of the sets, so
// escapes already present in the input pass through and are not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  // Control characters, DEL and every byte of a multi-byte UTF-8 character are escaped in all
  // sets; the switch only decides about printable ASCII.
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return any(" \"<>`");
    case EncodeSet::Query:
      return any(" \"#<>");
    case EncodeSet::SpecialQuery:
      return any(" \"#<>'");
    case EncodeSet::Path:
      return any(" \"#<>?`{}");
    case EncodeSet::Userinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // The unsigned cast matters for bytes from 0x80 up: as negative chars they would give a wrong
    // index into HEX. 0xC3 becomes "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Decodes once, from left to right: "%2541" gives "%41", which is not decoded again. A "%" without
// two hexadecimal digits after it is copied as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// ---- IPv4 ----

std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // The prefix sets the radix: "0x10" is 16, "010" is 8, and "08" is refused because 8 is no octal
  // digit. "0x" alone leaves no digits and counts as 0, while a single "0" stays decimal.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = radix == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Anything this large is refused anyway; stop before overflowing.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Gives at least one part, even for empty text, so callers may use back() without a check. The
// parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Decides whether a domain has to be read as an IPv4 address. One trailing dot is ignored, so
// "1.2.3.4." counts too.
bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure(BAD_IPV4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return failure(BAD_IPV4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return failure(BAD_IPV4);
  // The last number's limit depends on how many there are: 2^32 for one, 2^24 for two, 2^8 for
  // four. The cap of 2^40 in `parse_ipv4_number` is above all of these, so capped values are still
  // refused here.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return failure(BAD_IPV4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>((address >> 24) & 0xFF),
                static_cast<unsigned>((address >> 16) & 0xFF), static_cast<unsigned>((address >> 8) & 0xFF),
                static_cast<unsigned>(address & 0xFF));
  return std::string(buf);
}

// ---- IPv6 ----

using Ipv6Address = std::array<std::uint16_t, 8>;

// Fills the eight pieces from left to right, then moves those after "::" to the end. `compress` is
// the index of the first piece after "::", or -1 when there was none. As the index is advanced
// past one zero piece, "::" stands for at least one.
std::expected<Ipv6Address, std::string> parse_ipv6_pieces(std::string_view in) {
  Ipv6Address address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reads past the end as NUL, which matches none of the characters tested below, so lookahead
  // needs no length check.
  auto at = [&](std::size_t k) -> char { return k < in.size() ? in[k] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return failure(BAD_IPV6);
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return failure(BAD_IPV6);
    if (at(p) == ':') {
      // A second "::" would leave the lengths of the two zero runs undecided.
      if (compress != -1) return failure(BAD_IPV6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && hex_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return failure(BAD_IPV6);
      // The digits just read as hexadecimal were the first decimal number of an embedded IPv4
      // address, so they are read again as decimal.
      p -= static_cast<std::size_t>(length);
      // The IPv4 part fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return failure(BAD_IPV6);
      int seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return failure(BAD_IPV6);
        }
        if (!is_digit(at(p))) return failure(BAD_IPV6);
        while (is_digit(at(p))) {
          int digit = at(p) - '0';
          // -1 means no digit yet. A 0 followed by another digit is a leading zero, which is
          // refused here, unlike in a plain IPv4 host.
          if (v4 == -1)
            v4 = digit;
          else if (v4 == 0)
            return failure(BAD_IPV6);
          else
            v4 = v4 * 10 + digit;
          if (v4 > 255) return failure(BAD_IPV6);
          ++p;
        }
        // Two decimal numbers share a piece, the first ending up in the high byte: "1.2" gives
        // 0x0102.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return failure(BAD_IPV6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ":" must be followed by something, so "1:2:3:4:5:6:7:" fails, while "::" at the
      // end is handled by the branch above.
      if (p >= in.size()) return failure(BAD_IPV6);
    } else if (p < in.size()) {
      return failure(BAD_IPV6);
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // In "1::2" the pieces are 1, 0, 2 with `compress` 2 and `piece` 3, so one swap moves the 2
    // from index 2 to index 7 and leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return failure(BAD_IPV6);
  }
  return address;
}

// In brackets, lower-case hexadecimal without leading zeros; the first
// longest run of two or more zero pieces becomes "::".
std::string serialise_ipv6(const Ipv6Address& address) {
  int best = -1;
  // Starting at 1 with a strict comparison below keeps a single zero piece written out and lets
  // the first of two equal runs win.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore_zero = false;
    if (best == i) {
      // After a non-zero piece its own ":" is already written, so one more completes "::"; at the
      // start both are needed. Pieces 1, 0, 0, 2, 0, 0, 0, 3 give "1:0:0:2::3".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(address[static_cast<std::size_t>(i)]));
    out += buf;
    if (i != 7) out += ':';
  }
  out += "]";
  return out;
}

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  auto address = parse_ipv6_pieces(in);
  if (!address) return std::unexpected(address.error());
  return serialise_ipv6(*address);
}

// ---- Domains ----

std::atomic<DomainToAscii> g_domain_to_ascii{nullptr};

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && base::iequals(label.substr(0, 4), "xn--");
}

// The URL Standard's domain to ASCII (not strict). An ASCII domain without
// an "xn--" label only needs lower-casing; anything else goes through UTS #46.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool ace = false;
  for (std::string_view label : split(domain, '.')) ace = ace || starts_with_ace_prefix(label);
  if (ascii && !ace) return to_lower(domain);
  // UTF-8 decoding would turn bad bytes into U+FFFD, which UTS #46 refuses.
  if (!base::is_valid_utf8(domain)) return failure(BAD_IDN);
  // The acquire load pairs with the release store in `set_domain_to_ascii`. Until a function is
  // installed, non-ASCII and "xn--" domains fail, but plain ASCII ones still parse.
  const DomainToAscii function = g_domain_to_ascii.load(std::memory_order_acquire);
  if (function == nullptr) return failure(BAD_IDN);
  return function(domain);
}

bool forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// "%" is refused only in domains: they are checked after decoding, so one that remains was not a
// valid escape or was itself encoded.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// Brackets mean IPv6 for all schemes. Otherwise a special scheme gets the full domain and IPv4
// treatment, and other schemes keep their host text with its case, only escaped.
std::expected<std::string, std::string> parse_host(std::string_view text, bool special) {
  if (!text.empty() && text.front() == '[') {
    if (text.back() != ']') return failure(BAD_IPV6);
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  if (!special) {
    for (char c : text)
      if (forbidden_host(static_cast<unsigned char>(c))) return failure(BAD_DOMAIN_CHAR);
    return percent_encode(text, EncodeSet::C0);
  }
  // Decoding comes before the character check, so an escaped separator cannot slip into the host:
  // "a%2Fb" becomes "a/b" and is refused.
  auto ascii = domain_to_ascii(percent_decode(text));
  if (!ascii) return ascii;
  if (ascii->empty()) return failure(EMPTY_HOST);
  for (char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return failure(BAD_DOMAIN_CHAR);
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  // The longest form, "%2e%2e", has six characters, so longer segments are turned down without
  // making a lower-case copy.
  if (s.size() < 2 || s.size() > 6) return false;
  const std::string low = to_lower(s);
  return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

// A Windows drive letter: an ASCII letter, then ":" or "|".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// Takes the host part (an authority, or a file URL's host) off the front of
// `rest`: everything up to the first slash, "?" or "#".
std::string_view take_host_text(std::string_view& rest, bool special) {
  std::size_t stop = 0;
  while (stop < rest.size() && !is_slash(rest[stop], special) && rest[stop] != '?' && rest[stop] != '#') ++stop;
  std::string_view text = rest.substr(0, stop);
  rest.remove_prefix(stop);
  return text;
}

// What follows "file:": the host ("" when there is none, or "localhost").
std::expected<std::string, std::string> take_file_host(std::string_view& rest) {
  if (rest.size() < 2 || !is_slash(rest[0], true) || !is_slash(rest[1], true)) return "";
  rest.remove_prefix(2);
  std::string_view after_slashes = rest;
  std::string_view host_text = take_host_text(rest, true);
  // "file://C|/x": a drive letter where the host would be starts the path.
  if (is_windows_drive_letter(host_text)) {
    rest = after_slashes;
    return "";
  }
  if (host_text.empty()) return "";
  auto host = parse_host(host_text, true);
  if (!host) return host;
  if (*host == "localhost") return "";
  return host;
}

// An authority, "user:password@host:port", with its parts as the URL keeps
// them: user name and password percent-encoded, the port left out when it is
// the scheme's default.
struct Authority {
  std::string username;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;
};

std::expected<Authority, std::string> parse_authority(std::string_view authority, std::string_view scheme,
                                                      bool special) {
  Authority out;
  std::string_view host_port = authority;
  // The last "@" ends the user information and the first ":" in it ends the user name. In
  // "a@b:c:d@host" the user name is "a%40b" and the password "c%3Ad".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    std::size_t sep = userinfo.find(':');
    out.username = percent_encode(userinfo.substr(0, sep), EncodeSet::Userinfo);
    if (sep != std::string_view::npos) out.password = percent_encode(userinfo.substr(sep + 1), EncodeSet::Userinfo);
    if (host_port.empty()) return failure(EMPTY_HOST);
  }
  // Colons inside brackets belong to an IPv6 address: "[::1]:8080" splits into host "[::1]" and
  // port "8080".
  std::size_t port_sep = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t k = 0; k < host_port.size(); ++k) {
    if (host_port[k] == '[') in_brackets = true;
    if (host_port[k] == ']') in_brackets = false;
    if (host_port[k] == ':' && !in_brackets) {
      port_sep = k;
      break;
    }
  }
  std::string_view host_text = host_port.substr(0, port_sep);
  if (host_text.empty() && (special || port_sep != std::string_view::npos)) return failure(EMPTY_HOST);
  if (!host_text.empty()) {
    auto host = parse_host(host_text, special);
    if (!host) return std::unexpected(host.error());
    out.host = std::move(*host);
  }
  if (port_sep != std::string_view::npos) {
    std::string_view port_text = host_port.substr(port_sep + 1);
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return failure(BAD_PORT);
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps the value small, so a long run of digits cannot overflow
      // it. Leading zeros are accepted.
      if (port > 65535) return failure(BAD_PORT);
    }
    if (!port_text.empty() && default_port(scheme) != port) out.port = static_cast<std::uint16_t>(port);
  }
  return out;
}

// A hierarchical path: "." and ".." segments resolved, every segment
// percent-encoded, each after a "/".
std::string parse_path(std::string_view path_text, std::string_view scheme, bool special) {
  const bool file = scheme == "file";
  // Only one leading slash is dropped, as the join below puts one before each segment; a second
  // slash means an empty first segment.
  if (!path_text.empty() && is_slash(path_text.front(), special)) path_text.remove_prefix(1);
  std::vector<std::string> segments;
  while (true) {
    std::size_t stop = 0;
    while (stop < path_text.size() && !is_slash(path_text[stop], special)) ++stop;
    std::string_view segment = path_text.substr(0, stop);
    bool last = stop == path_text.size();
    if (is_double_dot(segment)) {
      // The drive letter of a file URL stays: "file:///C:/.." is "file:///C:/".
      const bool drive = file && segments.size() == 1 && segments[0].size() == 2 &&
                         is_windows_drive_letter(segments[0]) && segments[0][1] == ':';
      // ".." at the root has nothing to remove and is ignored: "/../a" is "/a".
      if (!segments.empty() && !drive) segments.pop_back();
      // A dot segment at the end leaves an empty segment, so the result keeps its trailing slash:
      // "/a/b/.." is "/a/", and "/a/." is "/a/" too.
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded = percent_encode(segment, EncodeSet::Path);
      // Only the first segment of a file URL can be a drive letter; "C|" is stored as "C:", the
      // form the ".." check above looks for.
      if (file && segments.empty() && is_windows_drive_letter(encoded)) encoded[1] = ':';
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    path_text.remove_prefix(stop + 1);
  }
  std::string path;
  for (const auto& s : segments) path += "/" + s;
  return path;
}

}  // namespace

void set_domain_to_ascii(DomainToAscii function) { g_domain_to_ascii.store(function, std::memory_order_release); }

bool Url::is_special() const {
  return scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp" ||
         scheme_ == "file";
}

std::expected<Url, std::string> Url::parse(std::string_view raw) {
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  // Tabs and line breaks are dropped wherever they stand, before the scheme is looked for, so a
  // URL wrapped over two lines reads as one.
  std::string input;
  for (std::size_t i = begin; i < end; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input += raw[i];

  if (input.empty() || !is_alpha(input[0])) return failure(NO_BASE);
  std::size_t colon = 1;
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.'))
    ++colon;
  if (colon >= input.size() || input[colon] != ':') return failure(NO_BASE);

  Url url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme_ += to_lower(input[i]);
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = url.is_special();
  bool opaque = false;

  if (url.scheme_ == "file") {
    auto host = take_file_host(rest);
    if (!host) return std::unexpected(host.error());
    url.host_ = std::move(*host);
  } else if (special || rest.starts_with("//")) {
    if (special) {
      while (!rest.empty() && is_slash(rest.front(), special)) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    auto authority = parse_authority(take_host_text(rest, special), url.scheme_, special);
    if (!authority) return std::unexpected(authority.error());
    url.username_ = std::move(authority->username);
    url.password_ = std::move(authority->password);
    url.host_ = std::move(authority->host);
    url.port_ = authority->port;
  } else if (!rest.starts_with("/")) {
    // Without a leading slash the rest is opaque, as in "mailto:a b": dot segments are not
    // resolved and spaces stay.
    opaque = true;
  }

  std::size_t path_end = rest.find_first_of("?#");
  std::string_view path_text = rest.substr(0, path_end);
  rest.remove_prefix(path_text.size());
  if (opaque) {
    // An empty path becomes "/" for special schemes, through `parse_path`; for the others it stays
    // empty.
    url.path_ = percent_encode(path_text, EncodeSet::C0);
  } else if (special || !path_text.empty()) {
    url.path_ = parse_path(path_text, url.scheme_, special);
  }
  if (rest.starts_with("?")) {
    std::size_t hash = rest.find('#');
    // `hash` counts from the "?", so the query's length is one less: in "?a#b" it is 2, and one
    // character is taken. A bare "?" stores an empty query, which is written back, unlike an
    // absent one.
    url.query_ = percent_encode(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                                special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (rest.starts_with("#")) url.fragment_ = percent_encode(rest.substr(1), EncodeSet::Fragment);
  url.serialise();
  return url;
}

std::string Url::display() const {
  // For showing to people: credentials are replaced by a fixed text, the rest is the full URL.
  if (username_.empty() && password_.empty()) return href_;
  // User name and password are percent-encoded: the first "@" after the
  // scheme's "//" ends them.
  const std::size_t start = scheme_.size() + 3;
  // The 3 skips "://". Credentials are stored only together with a host, so these characters are
  // present. The "@" itself is kept, since the second part starts at it.
  return href_.substr(0, start) + std::string(base::HIDDEN_CREDENTIALS) + href_.substr(href_.find('@', start));
}

// Rebuilds `href_` from the parts, so it has to run after the last change to them.
void Url::serialise() {
  href_ = scheme_ + ":";
  // An empty host still writes "//", which is why a file URL shows three slashes. Only an unset
  // host leaves them out.
  if (host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += "@";
    }
    href_ += *host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (path_.starts_with("//")) {
    // Keeps a path that begins with an empty segment from reading as a host.
    href_ += "/.";
  }
  href_ += path_;
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

}  // namespace tolvane::config
