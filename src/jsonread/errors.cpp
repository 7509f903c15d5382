/*
 * Words the failures of JSON decoding and renders the values found in them. The builders go
 * through custom and yield errors without a position; at_if_unset adds one later, and message
 * joins the two parts. Content::unexpected chooses the rendering by kind, and its result becomes
 * the first argument of invalid_type or invalid_value.
 */
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"
#include "jsonread/jsonread.h"

namespace tolvane::jsonread {

DecodeError::DecodeError(std::string description, std::optional<Position> position)
    : description_(std::move(description)), position_(position) {}

DecodeError& DecodeError::at_if_unset(Position position) {
  if (!position_) position_ = position;
  return *this;
}

std::string DecodeError::message() const {
  if (!position_) return description_;
  return description_ + " at line " + std::to_string(position_->line) + " column " +
         std::to_string(position_->column);
}

base::Error DecodeError::to_error() const { return base::Error(message()); }

DecodeError custom(std::string description) { return DecodeError(std::move(description)); }

DecodeError invalid_type(std::string_view unexpected, std::string_view expected) {
  return custom("invalid type: " + std::string(unexpected) + ", expected " + std::string(expected));
}

DecodeError invalid_value(std::string_view unexpected, std::string_view expected) {
  return custom("invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
}

DecodeError invalid_length(std::size_t length, std::string_view expected) {
  return custom("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

DecodeError missing_field(std::string_view field) { return custom("missing field `" + std::string(field) + "`"); }

DecodeError duplicate_field(std::string_view field) {
  return custom("duplicate field `" + std::string(field) + "`");
}

namespace {
void append_quoted(std::string& text, std::string_view name) {
  text += '`';
  text += name;
  text += '`';
}
}  // namespace

DecodeError unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string text = "unknown variant `";
  text += variant;
  text += "`, ";
  // An empty list needs its own wording, as the forms below would end in "one of " with nothing
  // after it.
  if (expected.empty()) return custom(text + "there are no variants");
  text += "expected ";
  if (expected.size() == 1) {
    append_quoted(text, expected[0]);
  } else if (expected.size() == 2) {
    append_quoted(text, expected[0]);
    text += " or ";
    append_quoted(text, expected[1]);
  } else {
    text += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) text += ", ";
      append_quoted(text, expected[i]);
    }
  }
  return custom(std::move(text));
}

DecodeError no_untagged_variant(std::string_view enum_name) {
  return custom("data did not match any variant of untagged enum " + std::string(enum_name));
}

namespace {

// Covers control characters, the soft hyphen, zero-width and direction marks, line and paragraph
// separators and the byte order mark, which would be invisible or break the line in a message.
bool needs_unicode_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) || c == 0x2028 ||
         c == 0x2029 || c == 0xFEFF;
}

}  // namespace

std::string unexpected_string(std::string_view text) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size();) {
    const base::Utf8Char d = base::utf8_char_at(text, i);
    if (!d.code) {
      // Bytes that do not decode are shown as U+FFFD, so the message itself stays valid UTF-8.
      out += "\xEF\xBF\xBD";
    } else if (*d.code == 0) {
      out += "\\0";
    } else if (*d.code == '\t') {
      out += "\\t";
    } else if (*d.code == '\r') {
      out += "\\r";
    } else if (*d.code == '\n') {
      out += "\\n";
    } else if (*d.code == '"') {
      out += "\\\"";
    } else if (*d.code == '\\') {
      out += "\\\\";
    } else if (needs_unicode_escape(*d.code)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(*d.code));
      out += buf;
    } else {
      out.append(text.substr(i, d.length));
    }
    // Also steps over undecodable bytes, so the loop ends only if length is at least 1 for those
    // too.
    i += d.length;
  }
  out += "\"";
  return out;
}

std::string unexpected_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string unexpected_signed(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string unexpected_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

// Shortest round-trip digits, laid out as plain decimals for moderate
// exponents ("1.0", "0.001", "123.5") and in scientific form otherwise
// ("1e16", "1.5e-7").
static std::string format_float(double value) {
  // NaN and the infinities have no digits to lay out, so they leave before the conversion.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // signbit also catches negative zero, which a comparison with 0 would miss; it comes out as
  // "-0.0".
  if (std::signbit(value)) {
    out = "-";
    value = -value;
  }
  if (value == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  // The exponent text carries a sign and may have a leading zero, as in "+02"; stoi accepts both.
  int exp10 = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  int length = static_cast<int>(digits.size());
  // For 123.5 the scientific text is 1.235e+02: digits "1235", length 4, k = 2 - 3 = -1 and kk =
  // 3, so the point goes after the third digit.
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // position of the decimal point
  // 1e15 has kk = 16 and is written out with fifteen zeros and ".0"; 1e16 has kk = 17 and falls
  // through to "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk = -4 and gets four zeros after the point; 0.000001 has kk = -5 and becomes
    // "1e-6".
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string unexpected_float(double value) { return "floating point `" + format_float(value) + "`"; }

std::string Content::unexpected() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return unexpected_bool(boolean);
    case Kind::Unsigned:
      return unexpected_unsigned(unsigned_value);
    case Kind::Signed:
      return unexpected_signed(signed_value);
    case Kind::Float:
      return unexpected_float(float_value);
    case Kind::String:
      return unexpected_string(string);
    case Kind::Seq:
      return "sequence";
    case Kind::Map:
      return "map";
  }
  // The switch handles each enumerator, so this is reached only if kind holds a value outside
  // them.
  return "null";
}

}  // namespace tolvane::jsonread
