/*
 * Parses JSON text by recursive descent over one shared position, `pos_`, which moves forward
 * only. `read_value` looks at the next significant byte and hands over to the reader for that kind
 * of value; arrays and objects call back into it through `read_elements` and `read_members`. The
 * first error ends the read and is passed up unchanged, with a line and column worked out from the
 * position only at that moment. `depth_` counts the open containers and so bounds the recursion.
 * After a failure neither position nor depth is restored, so a reader is not reused then.
 */
#include "info/json_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/utf8.h"

namespace tolvane::info {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes, six bits in each byte after the first. 0xE9 takes
// the second branch: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9. The caller must pass no
// surrogate, as none is checked for here.
void append_utf8(std::string& out, std::uint32_t cp) {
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

char JsonReader::peek() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

// Compares the position and not the byte from `peek`, because a NUL byte inside the text also
// makes `peek` return '\0'.
bool JsonReader::at_end() {
  peek();
  return pos_ >= text_.size();
}

base::Error JsonReader::error_at(std::size_t offset, std::string_view what) const {
  // Column: bytes of the line up to and including the offending one; at the
  // end of the text, the bytes of the last line.
  std::size_t line = 1;
  std::size_t column = 0;
  const std::size_t stop = std::min(offset + 1, text_.size());
  for (std::size_t i = 0; i < stop; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return base::Error(fmt::format("{} at line {} column {}", what, line, column));
}

base::Error JsonReader::error(std::string_view what) const { return error_at(pos_, what); }

base::Status JsonReader::enter() {
  // Counts before comparing: the 128th open container is accepted and the 129th refused. Each
  // successful call needs one `leave` when the container closes, or siblings would add up as if
  // they were nested.
  if (++depth_ > JSON_NESTING_LIMIT) return base::fail(error("recursion limit exceeded"));
  return {};
}

// Consumes the word byte by byte, so an error points at the first byte that differs. What follows
// the word is not looked at: in "truex" the literal is accepted and the "x" is left for whoever
// reads next.
base::Status JsonReader::read_literal(std::string_view word) {
  for (const char expected : word) {
    if (pos_ >= text_.size()) return base::fail(error("EOF while parsing a value"));
    if (text_[pos_] != expected) return base::fail(error("expected ident"));
    ++pos_;
  }
  return {};
}

// Must be called with the position on '-' or a digit, since the first byte is read without a
// bounds check. The grammar is checked by hand first, because the conversions below accept forms
// that JSON forbids, such as "1." for `strtod`.
base::Result<nlohmann::json> JsonReader::read_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) return base::fail(error("EOF while parsing a value"));
  if (!is_digit(text_[pos_])) return base::fail(error("invalid number"));
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero stands alone: "0" and "0.5" pass, "01" does not.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return base::fail(error("invalid number"));
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= text_.size()) return base::fail(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return base::fail(error("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    // An exponent makes the number floating-point even when its value is whole, so "1e2" becomes
    // 100.0 and not the integer 100.
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return base::fail(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return base::fail(error("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  const std::string_view digits = text_.substr(start, pos_ - start);
  if (integral) {
    // The sign picks the type, giving the range from -9223372036854775808 to 18446744073709551615.
    // One more than the upper bound, 18446744073709551616, fails in `from_chars` and falls through
    // to the double conversion.
    if (negative) {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc() && end == digits.data() + digits.size()) return nlohmann::json(v);
    } else {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc() && end == digits.data() + digits.size()) return nlohmann::json(v);
    }
    // Too large for a 64-bit integer: kept as a floating-point number.
  }
  // `strtod` needs a terminating NUL, which a view into the text does not have.
  const std::string copy(digits);
  const double v = std::strtod(copy.c_str(), nullptr);
  // "1e400" overflows to infinity and is refused here; JSON has no form for it. The position is
  // already past the number, so one is subtracted to point at its last byte.
  if (!std::isfinite(v)) return base::fail(error_at(pos_ - 1, "number out of range"));
  return nlohmann::json(v);
}

base::Result<std::string> JsonReader::read_string() {
  // At the opening quote.
  ++pos_;
  std::string out;
  for (;;) {
    if (pos_ >= text_.size()) return base::fail(error("EOF while parsing a string"));
    const std::size_t run_start = pos_;
    // Plain bytes are gathered as a run and copied at once. A run stops only at a quote, a
    // backslash or a control byte, all ASCII, so a valid multi-byte sequence is never cut and each
    // run can be checked as UTF-8 by itself.
    while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
           static_cast<unsigned char>(text_[pos_]) >= 0x20) {
      ++pos_;
    }
    const std::string_view run = text_.substr(run_start, pos_ - run_start);
    if (!base::is_valid_utf8(run)) return base::fail(error("invalid unicode code point"));
    out.append(run);
    if (pos_ >= text_.size()) return base::fail(error("EOF while parsing a string"));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    // The run loop stopped inside the text and the byte is no quote, so if it is no backslash
    // either, it must be below 0x20. Raw line breaks and tabs are refused this way; they have to
    // be escaped.
    if (c != '\\') return base::fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    ++pos_;
    if (pos_ >= text_.size()) return base::fail(error("EOF while parsing a string"));
    // The position moves past the escape letter here, which is why the error for an unknown letter
    // uses `pos_ - 1`.
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits and stops after the fourth. On a bad digit the position
        // stays on it, so the error names that digit.
        auto read_hex4 = [&]() -> base::Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) return base::fail(error("EOF while parsing a string"));
            const int h = hex_value(text_[pos_]);
            if (h < 0) return base::fail(error("invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
          }
          return v;
        };
        auto first = read_hex4();
        if (!first) return base::fail(first.error());
        std::uint32_t cp = *first;
        // A value from 0xDC00 to 0xDFFF is only valid as the second half of a pair, so it cannot
        // come first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return base::fail(error_at(pos_ - 1, "lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return base::fail(error_at(pos_ - 1, "unexpected end of hex escape"));
          }
          pos_ += 2;
          auto second = read_hex4();
          if (!second) return base::fail(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF) return base::fail(error_at(pos_ - 1, "lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return base::fail(error_at(pos_ - 1, "invalid escape"));
    }
  }
}

base::Result<nlohmann::json> JsonReader::read_value() {
  const char c = peek();
  switch (c) {
    case '\0':
      return base::fail(error("EOF while parsing a value"));
    case 'n':
      if (auto st = read_literal("null"); !st) return base::fail(st.error());
      return nlohmann::json();
    case 't':
      if (auto st = read_literal("true"); !st) return base::fail(st.error());
      return nlohmann::json(true);
    case 'f':
      if (auto st = read_literal("false"); !st) return base::fail(st.error());
      return nlohmann::json(false);
    case '"': {
      auto s = read_string();
      if (!s) return base::fail(s.error());
      return nlohmann::json(std::move(*s));
    }
    case '[': {
      // Depth is checked before the bracket is consumed, so a nesting error points at the bracket
      // itself. The matching `leave` runs only on success, as a failure abandons the whole read.
      if (auto st = enter(); !st) return base::fail(st.error());
      advance();
      nlohmann::json array = nlohmann::json::array();
      auto st = read_elements([&](std::size_t) -> base::Status {
        auto element = read_value();
        if (!element) return base::fail(element.error());
        array.push_back(std::move(*element));
        return {};
      });
      if (!st) return base::fail(st.error());
      leave();
      return array;
    }
    case '{': {
      if (auto st = enter(); !st) return base::fail(st.error());
      advance();
      nlohmann::json object = nlohmann::json::object();
      auto st = read_members([&](const std::string& key) -> base::Status {
        auto member = read_value();
        if (!member) return base::fail(member.error());
        // A repeated name keeps the last value, as generic values do.
        object[key] = std::move(*member);
        return {};
      });
      if (!st) return base::fail(st.error());
      leave();
      return object;
    }
    default:
      if (c == '-' || is_digit(c)) return read_number();
      return base::fail(error("expected value"));
  }
}

base::Status JsonReader::skip_value() {
  // Builds the value in full and drops it, so a skipped value meets the same syntax checks and
  // nesting limit as one that is kept.
  auto v = read_value();
  if (!v) return base::fail(v.error());
  return {};
}

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      // `dump` adds the quotes and escapes. With the `replace` handler, invalid UTF-8 becomes a
      // replacement character instead of an exception, so building an error message does not throw
      // over it.
      return fmt::format("string {}", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

base::Error JsonReader::invalid_type(std::string_view expected) {
  auto value = read_value();
  if (!value) return value.error();
  return error_at(pos_ - 1, fmt::format("invalid type: {}, expected {}", describe_json_value(*value), expected));
}

base::Status JsonReader::expect_end() {
  // `at_end` has skipped the whitespace, so the error points at the first extra byte: column 3 for
  // "1 2".
  if (!at_end()) return base::fail(error("trailing characters"));
  return {};
}

base::Result<nlohmann::json> parse_json_document(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto st = reader.expect_end(); !st) return base::fail(st.error());
  return value;
}

}  // namespace tolvane::info
