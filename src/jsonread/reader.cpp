// The document reader. It reads bytes in memory with one index; a failure's
// position is derived from that index: "here" is the index itself, "at peek"
// counts the byte the reader was looking at. Lines are counted only for an
// error, from the first byte: nothing on the way of a document that reads
// well may build one, or reading turns quadratic.

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/ascii.h"
#include "base/utf8.h"
#include "jsonread/jsonread.h"

namespace tolvane::jsonread {

namespace {
// The wording names what was still open when the input ended. EOF_VALUE also covers input that
// stops inside a literal such as `nul`, or right after a comma.
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";

using base::is_digit;

// Encodes one code point in one to four bytes. U+00E9 takes the second branch: 0xC0 | 3 gives C3
// and 0x80 | 0x29 gives A9. The caller must not pass surrogates; parse_escape rejects or combines
// them first, so the largest value arriving here is 0x10FFFF.
void push_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// A parsed number in the narrowest form that fits. Just the field that `kind` selects carries the
// value, the other two stay zero.
struct Reader::Number {
  Content::Kind kind = Content::Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string unexpected() const {
    switch (kind) {
      case Content::Kind::Unsigned:
        return unexpected_unsigned(u);
      case Content::Kind::Signed:
        return unexpected_signed(i);
      default:
        return unexpected_float(f);
    }
  }
};

Reader::Reader(std::string_view input, SkippedNesting skipped) : in_(input), skipped_(skipped) {}

// Returns an empty optional at the end instead of a zero byte, so a NUL inside the input is not
// mistaken for the end. Comparing the result with a character is then simply false at the end.
std::optional<unsigned char> Reader::peek() const {
  if (index_ < in_.size()) return static_cast<unsigned char>(in_[index_]);
  return std::nullopt;
}

// Moves past whitespace but leaves the byte it returns unread; a caller that accepts the byte must
// advance `index_` itself.
std::optional<unsigned char> Reader::skip_whitespace() {
  while (index_ < in_.size()) {
    char c = in_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return std::nullopt;
}

// Lines count from 1 and the column is the number of bytes between the last newline and `index`.
// For the text `a\nbc` with a real newline and index 3, the newline at 1 sets the line to 2 and
// its start to 2, so the column is 1.
Position Reader::position_of(std::size_t index) const {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (in_[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return Position{line, index - start_of_line};
}

DecodeError Reader::error_here(std::string description) const {
  return DecodeError(std::move(description), position_of(index_));
}

// Clamped to the input size, so at the end of input this gives the same position as error_here.
DecodeError Reader::error_at_peek(std::string description) const {
  return DecodeError(std::move(description), position_of(std::min(in_.size(), index_ + 1)));
}

// Counting lines costs a pass over everything read so far: only an error
// that has none yet gets one (an error leaving nested values passes here
// once per level).
DecodeError& Reader::fix(DecodeError& error) const {
  if (!error.position()) error.at_if_unset(position_of(index_));
  return error;
}

// next_key() only notes that a colon is due; the method that reads the value takes it here first.
// In `{"a" 1}` the missing colon is therefore reported by the value's read, at column 6, the byte
// `1` included.
Status Reader::take_colon() {
  if (!pending_colon_) return {};
  // Cleared before the check, so a failure does not leave the flag set for a later read.
  pending_colon_ = false;
  auto c = skip_whitespace();
  if (c == ':') {
    ++index_;
    return {};
  }
  if (c) return fail(error_at_peek("expected `:`"));
  return fail(error_at_peek(std::string(EOF_OBJECT)));
}

// Gets the literal without its first letter, which the caller has consumed. A wrong byte is
// consumed before the error, so `nulx` fails at column 4. What follows a complete literal is not
// looked at: in `nullx` the `x` is left for the next read to reject.
Status Reader::expect_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= in_.size()) return fail(error_here(std::string(EOF_VALUE)));
    if (in_[index_++] != expected) return fail(error_here("expected ident"));
  }
  return {};
}

Result<std::uint16_t> Reader::hex_escape() {
  // `index_` never passes the size, so the subtraction cannot wrap. Too few bytes move the index
  // to the end, which places the error there.
  if (in_.size() - index_ < 4) {
    index_ = in_.size();
    return fail(error_here(std::string(EOF_STRING)));
  }
  unsigned value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = base::hex_value(in_[index_ + k]);
    // A bad digit is only remembered, so all four bytes are consumed and the error stands behind
    // the group. The digits `00e9` accumulate as 0, 0, 14 and 14 * 16 + 9 = 233.
    if (h < 0) ok = false;
    value = value * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
  }
  index_ += 4;
  if (!ok) return fail(error_here("invalid escape"));
  return static_cast<std::uint16_t>(value);
}

// After a backslash. With `out` null the escape is only checked, not decoded.
Status Reader::parse_escape(std::string* out) {
  if (index_ >= in_.size()) return fail(error_here(std::string(EOF_STRING)));
  char c = in_[index_++];
  char plain = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = c;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      auto n1 = hex_escape();
      if (!n1) return fail(n1.error());
      // Leaves before the surrogate checks: in a skipped string a lone surrogate passes, as only
      // the four hex digits are checked.
      if (out == nullptr) return {};
      char32_t cp = *n1;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (char want : {'\\', 'u'}) {
          if (index_ >= in_.size()) return fail(error_here(std::string(EOF_STRING)));
          if (in_[index_++] != want) return fail(error_here("unexpected end of hex escape"));
        }
        auto n2 = hex_escape();
        if (!n2) return fail(n2.error());
        if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
        // Each half carries ten bits. D83D and DE00 give (0x3D << 10) | 0x200 = 0xF600, and adding
        // 0x10000 makes U+1F600.
        cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
      }
      push_utf8(*out, cp);
      return {};
    }
    default:
      return fail(error_here("invalid escape"));
  }
  if (out != nullptr) *out += plain;
  return {};
}

// After the opening quote. With `keep` false the string is only checked for
// syntax (escapes, control characters), not for UTF-8.
Result<std::string> Reader::parse_string(bool keep) {
  std::string out;
  while (true) {
    if (index_ >= in_.size()) return fail(error_here(std::string(EOF_STRING)));
    auto c = static_cast<unsigned char>(in_[index_]);
    if (c == '"') {
      ++index_;
      // Raw bytes are copied unchecked and validated once over the whole text, so this error
      // stands after the closing quote and not at the bad byte.
      if (keep && !base::is_valid_utf8(out)) return fail(error_here("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      ++index_;
      if (auto s = parse_escape(keep ? &out : nullptr); !s) return fail(s.error());
      continue;
    }
    // `c` is unsigned, so bytes from 0x80 up are not taken for control characters. When the text
    // is kept the reported column includes the offending byte, when it is skipped the column stops
    // before it.
    if (c < 0x20) {
      if (keep) ++index_;
      return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Without `keep` the result is an empty string even on success; such callers may use only the
    // status.
    if (keep) out += static_cast<char>(c);
    ++index_;
  }
}

// At the first digit (a leading minus already taken when `positive` is
// false). With `keep` false only the syntax is checked.
Result<Reader::Number> Reader::parse_number(bool positive, bool keep) {
  // Kept so the digits can be cut out again once the syntax is known to be good. The slice holds
  // no minus sign; `positive` carries it.
  std::size_t start = index_;
  unsigned char first = 0;
  if (index_ < in_.size()) first = static_cast<unsigned char>(in_[index_++]);
  if (first == '0') {
    // A leading zero must stand alone: `01` fails here, while `0`, `0.5` and `0e1` go on.
    if (auto p = peek(); p && is_digit(*p)) return fail(error_at_peek("invalid number"));
  } else if (first >= '1' && first <= '9') {
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      ++index_;
    }
  } else {
    return fail(error_here("invalid number"));
  }
  bool is_float = false;
  if (peek() == '.') {
    ++index_;
    bool any = false;
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      ++index_;
      any = true;
    }
    // At least one digit must follow the point. `1.x` is an invalid number, while `1.` at the end
    // of input is reported as a value cut short.
    if (!any) return fail(error_at_peek(peek() ? "invalid number" : std::string(EOF_VALUE)));
    is_float = true;
  }
  if (auto p = peek(); p == 'e' || p == 'E') {
    ++index_;
    if (auto s = peek(); s == '+' || s == '-') ++index_;
    // The zero stands for the end of input and is no digit, so a cut-off exponent such as `1e+`
    // gets the same error as `1ex`.
    unsigned char d = 0;
    if (index_ < in_.size()) d = static_cast<unsigned char>(in_[index_++]);
    if (!is_digit(d)) return fail(error_here("invalid number"));
    while (auto q = peek()) {
      if (!is_digit(*q)) break;
      ++index_;
    }
    is_float = true;
  }
  Number n;
  // The returned number is then just the default zero; a caller that skips values may look only at
  // success or failure.
  if (!keep) return n;
  std::string text(in_.substr(start, index_ - start));
  if (!is_float) {
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : text) {
      auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so the product cannot wrap. With 1844674407370955161 read so
      // far, a next digit 5 gives exactly that bound and fits as 2^64 - 1; a 6 lowers the bound by
      // one and counts as overflow.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow) {
      if (positive) {
        n.kind = Content::Kind::Unsigned;
        n.u = magnitude;
        return n;
      }
      constexpr std::uint64_t limit = std::uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= limit) {
        n.kind = Content::Kind::Signed;
        // The magnitude 2^63 has no positive signed counterpart, so it is mapped to the minimum
        // directly instead of being negated.
        n.i = magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
        return n;
      }
      // Minus zero and magnitudes beyond the signed range become floats.
      n.kind = Content::Kind::Float;
      // The double is negated, not the integer, so `-0` keeps its sign as -0.0.
      n.f = -static_cast<double>(magnitude);
      return n;
    }
  }
  n.kind = Content::Kind::Float;
  // Takes fractions, exponents and also integers too large for 64 bits, which lose precision here.
  // A magnitude beyond a double, such as `1e400`, comes back infinite and is refused.
  double value = std::strtod(text.c_str(), nullptr);
  if (std::isinf(value)) return fail(error_here("number out of range"));
  n.f = positive ? value : -value;
  return n;
}

// Builds the error for a value of the wrong type by reading that value to describe it. Callers
// have already taken the colon and skipped whitespace. If the value itself is malformed, its
// syntax error is returned instead of the type mismatch.
DecodeError Reader::invalid_type_here(std::string_view expected) {
  std::string unexpected;
  unsigned char c = peek().value_or(0);
  switch (c) {
    case 'n':
      ++index_;
      if (auto s = expect_ident("ull"); !s) return s.error();
      unexpected = "null";
      break;
    case 't':
    case 'f':
      ++index_;
      if (auto s = expect_ident(c == 't' ? "rue" : "alse"); !s) return s.error();
      unexpected = unexpected_bool(c == 't');
      break;
    case '"': {
      ++index_;
      auto s = parse_string(true);
      if (!s) return s.error();
      unexpected = unexpected_string(*s);
      break;
    }
    case '[':
      // A container is named but not entered, so the error stands before its bracket; scalars have
      // been consumed, and their error stands behind them.
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return error_at_peek("expected value");
      if (c == '-') ++index_;
      // `c` is a copy and still holds the minus after the index has moved on, so it can tell the
      // sign.
      auto n = parse_number(c != '-', true);
      if (!n) return n.error();
      unexpected = n->unexpected();
    }
  }
  DecodeError e = invalid_type(unexpected, expected);
  fix(e);
  return e;
}

// Fails when the count would reach zero: with 3 remaining, two nested levels are allowed and the
// third is refused. A refused level is given back at once, so leave() belongs only to a successful
// enter().
Status Reader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail(error_at_peek("recursion limit exceeded"));
  }
  return {};
}

void Reader::leave() { ++remaining_depth_; }

// Returns the problem as text, or nothing once the brace is consumed. No error is built here
// because visit_map also calls this while another error is under way, and a position would then be
// computed for nothing.
std::optional<std::string_view> Reader::close_map() {
  auto c = skip_whitespace();
  if (c == '}') {
    ++index_;
    return std::nullopt;
  }
  if (c == ',') return "trailing comma";
  if (c) return "trailing characters";
  return EOF_OBJECT;
}

std::optional<std::string_view> Reader::close_seq() {
  auto c = skip_whitespace();
  if (c == ']') {
    ++index_;
    return std::nullopt;
  }
  if (c == ',') {
    // Unlike close_map, the comma is consumed, so the error is placed at the byte after it: the
    // bracket in `[1,]`.
    ++index_;
    if (skip_whitespace() == ']') return "trailing comma";
    return "trailing characters";
  }
  if (c) return "trailing characters";
  return EOF_LIST;
}

Status Reader::end_map() {
  if (auto problem = close_map()) return fail(error_at_peek(std::string(*problem)));
  return {};
}

Status Reader::end_seq() {
  if (auto problem = close_seq()) return fail(error_at_peek(std::string(*problem)));
  return {};
}

// Walks the members of an object on the reader's own index; keys and values share one cursor, so a
// nested value must be read to its end before the next key is asked for. Opening and closing the
// object are left to the reader's methods around it.
class ReaderMapAccess final : public MapAccess {
 public:
  explicit ReaderMapAccess(Reader& reader) : r_(reader) {}

  Result<std::optional<std::string>> next_key() override {
    // A value the decoder did not read would leave the colon pending.
    r_.pending_colon_ = false;
    auto c = r_.skip_whitespace();
    if (!c) return fail(r_.error_at_peek(std::string(EOF_OBJECT)));
    // The brace stays unread; close_map consumes it after the visit. Asking again here therefore
    // gives the same empty answer.
    if (c == '}') return std::optional<std::string>();
    // A comma counts as a separator only after the first member. In `{,` it falls through and is
    // refused as a key that is not a string.
    if (c == ',' && !first_) {
      ++r_.index_;
      c = r_.skip_whitespace();
    } else if (first_) {
      first_ = false;
    } else {
      return fail(r_.error_at_peek("expected `,` or `}`"));
    }
    if (!c) return fail(r_.error_at_peek(std::string(EOF_VALUE)));
    if (c == '"') {
      ++r_.index_;
      auto key = r_.parse_string(true);
      if (!key) return fail(key.error());
      // The colon is not looked for yet; the read through value() takes it.
      r_.pending_colon_ = true;
      return std::optional<std::string>(std::move(*key));
    }
    // Reachable only after a comma, since a brace without one returned above.
    if (c == '}') return fail(r_.error_at_peek("trailing comma"));
    return fail(r_.error_at_peek("key must be a string"));
  }

  Source& value() override { return r_; }

 private:
  Reader& r_;
  bool first_ = true;
};

// Walks the elements of an array on the reader's index. After `true` the index stands on the
// element, which has to be read before next() is called again, because next() expects a comma or
// the bracket from then on.
class ReaderSeqAccess final : public SeqAccess {
 public:
  explicit ReaderSeqAccess(Reader& reader) : r_(reader) {}

  Result<bool> next() override {
    auto c = r_.skip_whitespace();
    if (!c) return fail(r_.error_at_peek(std::string(EOF_LIST)));
    // Left unread for close_seq, as with the object's brace.
    if (c == ']') return false;
    if (first_) {
      first_ = false;
      return true;
    }
    if (c != ',') return fail(r_.error_at_peek("expected `,` or `]`"));
    ++r_.index_;
    auto d = r_.skip_whitespace();
    if (d == ']') return fail(r_.error_at_peek("trailing comma"));
    if (!d) return fail(r_.error_at_peek(std::string(EOF_VALUE)));
    return true;
  }

  Source& element() override { return r_; }

 private:
  Reader& r_;
  bool first_ = true;
};

Status Reader::end() {
  if (skip_whitespace()) return fail(error_at_peek("trailing characters"));
  return {};
}

// Moves past whitespace as a side effect, but never past other content.
bool Reader::at_end() { return !skip_whitespace(); }

Result<std::string> Reader::string(std::string_view expected, const StringCheck& check) {
  if (auto s = take_colon(); !s) return fail(s.error());
  auto c = skip_whitespace();
  if (!c) return fail(error_at_peek(std::string(EOF_VALUE)));
  if (c != '"') return fail(invalid_type_here(expected));
  ++index_;
  auto text = parse_string(true);
  if (!text) return text;
  // The check runs after the closing quote was consumed. An error it returns without a position is
  // placed there; one that has a position keeps it.
  if (check) {
    if (auto ok = check(*text); !ok) {
      DecodeError e = ok.error();
      return fail(fix(e));
    }
  }
  return text;
}

Result<bool> Reader::boolean(std::string_view expected) {
  if (auto s = take_colon(); !s) return fail(s.error());
  auto c = skip_whitespace();
  if (!c) return fail(error_at_peek(std::string(EOF_VALUE)));
  if (c == 't' || c == 'f') {
    ++index_;
    if (auto s = expect_ident(c == 't' ? "rue" : "alse"); !s) return fail(s.error());
    return c == 't';
  }
  return fail(invalid_type_here(expected));
}

// Tells a wrong value from a wrong type: with a `max` of 255, `256` and `-5` are invalid values,
// while `1.0`, `1e2` and `-0` are floats and so invalid types.
Result<std::uint64_t> Reader::unsigned_integer(std::string_view expected, std::uint64_t max) {
  if (auto s = take_colon(); !s) return fail(s.error());
  auto c = skip_whitespace();
  if (!c) return fail(error_at_peek(std::string(EOF_VALUE)));
  if (c != '-' && !is_digit(*c)) return fail(invalid_type_here(expected));
  if (c == '-') ++index_;
  auto n = parse_number(c != '-', true);
  if (!n) return fail(n.error());
  DecodeError e("");
  switch (n->kind) {
    case Content::Kind::Unsigned:
      if (n->u <= max) return n->u;
      e = invalid_value(n->unexpected(), expected);
      break;
    case Content::Kind::Signed:
      e = invalid_value(n->unexpected(), expected);
      break;
    default:
      e = invalid_type(n->unexpected(), expected);
  }
  return fail(fix(e));
}

// Integers are accepted and converted; above 2^53 the conversion may round.
Result<double> Reader::floating(std::string_view expected) {
  if (auto s = take_colon(); !s) return fail(s.error());
  auto c = skip_whitespace();
  if (!c) return fail(error_at_peek(std::string(EOF_VALUE)));
  if (c != '-' && !is_digit(*c)) return fail(invalid_type_here(expected));
  if (c == '-') ++index_;
  auto n = parse_number(c != '-', true);
  if (!n) return fail(n.error());
  switch (n->kind) {
    case Content::Kind::Unsigned:
      return static_cast<double>(n->u);
    case Content::Kind::Signed:
      return static_cast<double>(n->i);
    default:
      return n->f;
  }
}

// Answers false without consuming the value, so the caller can go on to read it with another
// method. The colon is taken by then and its flag cleared, so that second read does not ask for it
// again. The end of input also gives false and is left to the next read to report.
Result<bool> Reader::null() {
  if (auto s = take_colon(); !s) return fail(s.error());
  if (skip_whitespace() != 'n') return false;
  ++index_;
  if (auto s = expect_ident("ull"); !s) return fail(s.error());
  return true;
}

Status Reader::map(std::string_view expected, const MapVisit& visit) {
  if (auto s = take_colon(); !s) return s;
  auto c = skip_whitespace();
  if (!c) return fail(error_at_peek(std::string(EOF_VALUE)));
  if (c != '{') return fail(invalid_type_here(expected));
  return visit_map(visit);
}

Status Reader::visit_map(const MapVisit& visit) {
  // Entered before the brace is consumed, so an exceeded limit is reported at the brace itself.
  if (auto s = enter(); !s) return s;
  ++index_;
  ReaderMapAccess access(*this);
  Status visited = visit(access);
  // Runs whatever the visit returned, before any error is passed on, so the depth is balanced on
  // both paths. The flag is cleared as well, because a visit may stop between a key and its value.
  leave();
  pending_colon_ = false;
  if (!visited) {
    // The error of the value inside wins; it is placed after the closing
    // brace when there is one.
    close_map();
    DecodeError e = visited.error();
    return fail(fix(e));
  }
  // A successful visit must have read every member. If it stops after the first in
  // `{"a":1,"b":2}`, the comma makes this fail with "trailing comma".
  return end_map();
}

Status Reader::seq(std::string_view expected, const SeqVisit& visit) {
  if (auto s = take_colon(); !s) return s;
  auto c = skip_whitespace();
  if (!c) return fail(error_at_peek(std::string(EOF_VALUE)));
  if (c != '[') return fail(invalid_type_here(expected));
  return visit_seq(visit);
}

// Chooses the visitor by the opening byte alone, without consuming it; the visit methods step over
// it themselves.
Status Reader::map_or_seq(std::string_view expected, const MapVisit& map, const SeqVisit& seq) {
  if (auto s = take_colon(); !s) return s;
  auto c = skip_whitespace();
  if (!c) return fail(error_at_peek(std::string(EOF_VALUE)));
  if (c == '{') return visit_map(map);
  if (c == '[') return visit_seq(seq);
  return fail(invalid_type_here(expected));
}

Status Reader::visit_seq(const SeqVisit& visit) {
  if (auto s = enter(); !s) return s;
  ++index_;
  ReaderSeqAccess access(*this);
  Status visited = visit(access);
  leave();
  if (!visited) {
    // Called only to move the index past the bracket, so an error still without a position is
    // placed behind it. Its own finding is dropped in favour of the visit's error.
    close_seq();
    DecodeError e = visited.error();
    return fail(fix(e));
  }
  return end_seq();
}

// The lookup runs as the string's check, so an unknown name gets its position the same way as
// other failed checks. The result is the index in `names`, and the first match wins if a name is
// repeated.
Result<std::size_t> Reader::variant(std::span<const std::string_view> names) {
  std::size_t found = 0;
  auto name = string("variant identifier", [&](const std::string& text) -> Status {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == text) {
        found = k;
        return {};
      }
    }
    return fail(unknown_variant(text, names));
  });
  if (!name) return fail(name.error());
  return found;
}

Result<Content> Reader::content() { return parse_content(); }

// Builds the value recursively. Each array or object passes enter() first, which bounds the depth
// of the recursion. Errors are returned without fix(), since those made on this path already have
// their position.
Result<Content> Reader::parse_content() {
  if (auto s = take_colon(); !s) return fail(s.error());
  auto c = skip_whitespace();
  if (!c) return fail(error_at_peek(std::string(EOF_VALUE)));
  Content out;
  switch (*c) {
    case 'n':
      ++index_;
      if (auto s = expect_ident("ull"); !s) return fail(s.error());
      out.kind = Content::Kind::Null;
      return out;
    case 't':
    case 'f':
      ++index_;
      if (auto s = expect_ident(c == 't' ? "rue" : "alse"); !s) return fail(s.error());
      out.kind = Content::Kind::Bool;
      out.boolean = c == 't';
      return out;
    case '"': {
      ++index_;
      auto s = parse_string(true);
      if (!s) return fail(s.error());
      out.kind = Content::Kind::String;
      out.string = std::move(*s);
      return out;
    }
    case '[': {
      if (auto s = enter(); !s) return fail(s.error());
      ++index_;
      out.kind = Content::Kind::Seq;
      ReaderSeqAccess access(*this);
      // The loop sits in a lambda so that its early returns end only the loop, and leave() below
      // still runs after a failed element.
      Status visited = [&]() -> Status {
        while (true) {
          auto more = access.next();
          if (!more) return fail(more.error());
          if (!*more) return {};
          auto element = parse_content();
          if (!element) return fail(element.error());
          out.seq.push_back(std::move(*element));
        }
      }();
      leave();
      if (!visited) return fail(visited.error());
      if (auto ended = end_seq(); !ended) return fail(ended.error());
      return out;
    }
    case '{': {
      if (auto s = enter(); !s) return fail(s.error());
      ++index_;
      out.kind = Content::Kind::Map;
      ReaderMapAccess access(*this);
      Status visited = [&]() -> Status {
        while (true) {
          auto key = access.next_key();
          if (!key) return fail(key.error());
          if (!*key) return {};
          auto value = parse_content();
          if (!value) return fail(value.error());
          // Members are appended in document order and repeated names are kept; this level merges
          // nothing.
          out.map.emplace_back(std::move(**key), std::move(*value));
        }
      }();
      leave();
      pending_colon_ = false;
      if (!visited) return fail(visited.error());
      if (auto ended = end_map(); !ended) return fail(ended.error());
      return out;
    }
    default: {
      if (*c != '-' && !is_digit(*c)) return fail(error_at_peek("expected value"));
      if (*c == '-') ++index_;
      auto n = parse_number(*c != '-', true);
      if (!n) return fail(n.error());
      out.kind = n->kind;
      // All three are copied without a look at the kind; those it does not select are zero.
      out.unsigned_value = n->u;
      out.signed_value = n->i;
      out.float_value = n->f;
      return out;
    }
  }
}

// Skips one value without building it. Nesting is tracked on a stack of
// its own, so deeply nested values cannot exhaust the call stack.
Status Reader::ignore() {
  if (auto s = take_colon(); !s) return s;
  std::vector<char> stack;
  // The innermost open container, kept apart from the ones around it so that an array of scalars
  // never touches the stack. In `[1,[2]]` the outer bracket sits here while `1` is read and moves
  // to the stack only when the inner one opens.
  std::optional<char> enclosing;
  while (true) {
    auto c = skip_whitespace();
    if (!c) return fail(error_at_peek(std::string(EOF_VALUE)));
    std::optional<char> frame;
    switch (*c) {
      case 'n':
        ++index_;
        if (auto s = expect_ident("ull"); !s) return s;
        break;
      case 't':
        ++index_;
        if (auto s = expect_ident("rue"); !s) return s;
        break;
      case 'f':
        ++index_;
        if (auto s = expect_ident("alse"); !s) return s;
        break;
      case '"': {
        ++index_;
        if (auto s = parse_string(false); !s) return fail(s.error());
        break;
      }
      // The limit falls where enter() would put it. With 3 levels remaining, a third bracket finds
      // one on the stack, one in `enclosing` and adds itself: 3 >= 3 fails.
      case '[':
      case '{':
        // Counted as if each level were entered; `remaining_depth_` holds
        // the levels around the skipped value.
        if (skipped_ == SkippedNesting::Limited &&
            stack.size() + (enclosing ? 1 : 0) + 1 >= static_cast<std::size_t>(remaining_depth_))
          return fail(error_at_peek("recursion limit exceeded"));
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        ++index_;
        frame = static_cast<char>(*c);
        break;
      default: {
        if (*c != '-' && !is_digit(*c)) return fail(error_at_peek("expected value"));
        if (*c == '-') ++index_;
        if (auto n = parse_number(*c != '-', false); !n) return fail(n.error());
      }
    }
    bool accept_comma;
    char current;
    // Finds the container to continue. One just opened may close or start its first element, but
    // takes no comma; after a finished value a comma or the closing bracket must follow.
    if (frame) {
      accept_comma = false;
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      current = stack.back();
      stack.pop_back();
    } else {
      // A scalar with nothing around it was the whole value.
      return {};
    }
    // Closes as many containers as end here. In `[[2]]`, after the `2`, the first bracket pops the
    // outer array from the stack and the second finds the stack empty and returns.
    while (true) {
      auto d = skip_whitespace();
      if (d == ',' && accept_comma) {
        ++index_;
        break;
      }
      bool closes = (d == ']' && current == '[') || (d == '}' && current == '{');
      if (!closes) {
        if (!d)
          return fail(error_at_peek(std::string(current == '[' ? EOF_LIST : EOF_OBJECT)));
        if (accept_comma)
          return fail(error_at_peek(current == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        // A freshly opened container that does not close at once: the byte stays unread and is
        // taken as its first element or key.
        break;
      }
      ++index_;
      if (stack.empty()) return {};
      current = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // Inside an object a key and its colon come before the next value, after the opening brace as
    // well as after a comma.
    if (current == '{') {
      auto d = skip_whitespace();
      if (d == '"') {
        ++index_;
      } else if (d) {
        return fail(error_at_peek("key must be a string"));
      } else {
        return fail(error_at_peek(std::string(EOF_OBJECT)));
      }
      if (auto s = parse_string(false); !s) return fail(s.error());
      auto colon = skip_whitespace();
      if (colon == ':') {
        ++index_;
      } else if (colon) {
        return fail(error_at_peek("expected `:`"));
      } else {
        return fail(error_at_peek(std::string(EOF_OBJECT)));
      }
    }
    // Stored again before the next value is read, so the checks after that value know which
    // closing byte fits.
    enclosing = current;
  }
}

}  // namespace tolvane::jsonread
