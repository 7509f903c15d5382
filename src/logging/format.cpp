/*
 * Turns a logging event into text, either as a complete line appended to a buffer or as a separate
 * time and text. Both forms walk the fields in their given order, take the special ones out by
 * name and render other values according to their stored type. Strings are made valid UTF-8 before
 * they are escaped. URL credentials are hidden last, over the assembled text. Nothing is kept
 * between calls, and the caller passes in the current time in microseconds.
 */
#include "logging/format.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "base/redact.h"
#include "base/utf8.h"

namespace tolvane::logging {
namespace {

constexpr std::int64_t MICROS_PER_DAY = 86'400'000'000;
// The calendar range that the time format can show.
constexpr std::int64_t MIN_YEAR = -262143;
constexpr std::int64_t MAX_YEAR = 262142;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
CivilDate civil_from_days(std::int64_t z) {
  // Moves day zero to 0000-03-01, so that a leap day falls at the end of its year. Day 0 becomes
  // 719468, which gives era 4, year 369 of that era and day 306 of the March-based year, hence
  // 1970-01-01.
  z += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so the offset for
  // negative values makes it round down and keeps the day of the era within 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February, which belong to the next
  // calendar year.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

// Rounds toward negative infinity where plain division would round toward zero: one microsecond
// before 1970 gives day -1, not day 0. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_printable(char32_t c) {
  if (c < 0x20 || c == 0x7f) return false;
  if (c >= 0x80 && c < 0xa0) return false;
  // Line and paragraph separators, bidi controls and other format characters
  // that would hide or reorder the text around them.
  if (c == 0x2028 || c == 0x2029 || c == 0xfeff || (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) ||
      (c >= 0x2066 && c <= 0x2069)) {
    return false;
  }
  return true;
}

// Decodes one scalar value of UTF-8 made valid by utf8_lossy at i,
// advancing i.
char32_t decode(std::string_view s, std::size_t& i) {
  const base::Utf8Char c = base::utf8_char_at(s, i);
  i += c.length;
  return c.code.value_or(U'\uFFFD');
}

// The first signed 64-bit "time_stamp" wins. One stored as another type, unsigned included, is
// passed over and the search goes on.
std::optional<std::int64_t> time_stamp_of(const Event& event) {
  for (const Field& f : event.fields) {
    if (f.name == "time_stamp") {
      if (const auto* v = std::get_if<std::int64_t>(&f.value)) return *v;
    }
  }
  return std::nullopt;
}

// A time stamp outside the displayable years falls back to `now`, and "?" is left only when that
// cannot be shown either.
std::string event_time(const Event& event, std::int64_t now) {
  if (auto ts = time_stamp_of(event)) {
    if (auto text = format_log_time(*ts)) return *text;
  }
  if (auto text = format_log_time(now)) return *text;
  return "?";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only by a value cast from outside the enumerators.
  return "INFO";
}

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives UTC with the microseconds cut off, not rounded. A 64-bit count reaches roughly 292,000
// years either side of 1970, beyond the year limits, so callers must handle the empty result.
std::optional<std::string> format_log_time(std::int64_t micros) {
  const std::int64_t days = floor_div(micros, MICROS_PER_DAY);
  // The remainder itself, not micros - days * MICROS_PER_DAY: that product
  // leaves the 64-bit range for the earliest time stamps.
  std::int64_t rest = micros % MICROS_PER_DAY;
  // The remainder takes the sign of `micros`, so it is lifted to match the rounded-down day. For
  // -1 the day is -1 and the rest 86,399,999,999, shown as 1969-12-31T23:59:59.999Z.
  if (rest < 0) rest += MICROS_PER_DAY;
  const CivilDate date = civil_from_days(days);
  if (date.year < MIN_YEAR || date.year > MAX_YEAR) return std::nullopt;
  const std::int64_t millis = rest / 1000;
  const std::int64_t seconds = millis / 1000;
  std::string year;
  // The sign is written apart from the padding because a width of four would count it: year -5
  // gives "-0005", where padding the negative number would give "-005". Years above 9999 carry a
  // plus sign.
  if (date.year < 0) {
    year = fmt::format("-{:04}", -date.year);
  } else if (date.year > 9999) {
    year = fmt::format("+{}", date.year);
  } else {
    year = fmt::format("{:04}", date.year);
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, date.month, date.day, seconds / 3600,
                     seconds / 60 % 60, seconds % 60, millis % 1000);
}

void append_debug_text(std::string& out, std::string_view raw) {
  // `lossy` stays empty for valid input, and `text` then views `raw` without a copy. Otherwise
  // `text` points into `lossy`, which must outlive the loop.
  const std::string lossy = base::is_valid_utf8(raw) ? std::string() : base::utf8_lossy(raw);
  const std::string_view text = lossy.empty() ? raw : std::string_view(lossy);
  out += '"';
  // No increment here: decode() moves `i` past each character, and `start` keeps where its bytes
  // began.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = decode(text, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (is_printable(c)) {
          out.append(text.substr(start, i - start));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
  }
  out += '"';
}

// Unlike append_debug_text, adds no surrounding quotes and leaves quotes and backslashes as they
// are; only characters that fail is_printable are escaped.
void append_escaped_controls(std::string& out, std::string_view raw) {
  const std::string lossy = base::is_valid_utf8(raw) ? std::string() : base::utf8_lossy(raw);
  const std::string_view text = lossy.empty() ? raw : std::string_view(lossy);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = decode(text, i);
    if (is_printable(c)) {
      out.append(text.substr(start, i - start));
      continue;
    }
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
}

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  const double magnitude = std::fabs(v);
  // Zero is excluded because it would otherwise count as below 1e-4. The limits also keep the
  // fixed form short enough for `buf`; a value such as 1e300 would need over 300 digits.
  if (magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    // "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16".
    const auto e = s.find('e');
    out.append(s.substr(0, e + 1));
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && exp[0] == '-') {
      out += '-';
      exp.remove_prefix(1);
    } else if (!exp.empty() && exp[0] == '+') {
      exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out.append(exp);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  out.append(s);
  // Keeps a whole number recognisable as a float: 3 is written "3.0". The scientific form returned
  // earlier and gets no such suffix.
  if (s.find('.') == std::string_view::npos) out += ".0";
}

void append_debug(std::string& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          append_float(out, v);
        } else if constexpr (std::is_same_v<T, Text>) {
          append_debug_text(out, v.value);
        } else {
          // Display, ErrorText: the event's own text and error messages, as
          // they are -- but they quote names, paths and answers from
          // outside, and no field may start a line of its own or carry an
          // escape sequence into the log.
          append_escaped_controls(out, v.value);
        }
      },
      value);
}

namespace {

// Events quote addresses (of requests, of the command line); the user
// information of an address never reaches a log line, whichever event
// carried it.
void hide_credentials_from(std::string& text, std::size_t start) {
  // User information in an address ends in "@", so text without one needs no rewriting.
  if (text.find('@', start) == std::string::npos) return;
  std::string hidden = base::hide_url_credentials(std::string_view(text).substr(start));
  // Only the part from `start` is replaced. `hidden` is a string of its own, since the view it was
  // made from points into `text`.
  text.replace(start, std::string::npos, hidden);
}

}  // namespace

// Appends one line to `out` and leaves its earlier content untouched. A text field "self.target"
// replaces the event's target, the last one winning. A Display message "Starting" with count 3
// ends the line as "Starting count=3".
void append_file_line(std::string& out, const Event& event, std::int64_t now, std::int64_t pid) {
  const std::size_t start = out.size();
  std::string_view target = event.target;
  for (const Field& f : event.fields) {
    if (f.name == "self.target") {
      if (const auto* t = std::get_if<Text>(&f.value)) target = t->value;
    }
  }
  fmt::format_to(std::back_inserter(out), "[{}] [{}] {} - [{}] ", event_time(event, now), pid,
                 level_name(event.level), target);
  bool first = true;
  for (const Field& f : event.fields) {
    if (!first) out += ' ';
    first = false;
    if (f.name == "message") {
      append_debug(out, f.value);
    } else if (f.name == "time_stamp" || f.name == "self.target") {
      // Shown through the time and the target instead.
    } else {
      out += f.name;
      out += '=';
      append_debug(out, f.value);
    }
  }
  out += '\n';
  // Runs on the finished line, so the target and every field value are covered.
  hide_credentials_from(out, start);
}

OutputLogText output_log_text(const Event& event, std::int64_t now) {
  std::optional<std::int64_t> time_stamp;
  std::string message;
  std::string fields;
  for (const Field& f : event.fields) {
    const bool integer_or_bool = std::holds_alternative<std::int64_t>(f.value) ||
                                 std::holds_alternative<std::uint64_t>(f.value) ||
                                 std::holds_alternative<bool>(f.value);
    // An integer or boolean named "message" is not taken as the text; it goes on to the other
    // fields, as in "message=3".
    if (f.name == "message" && !integer_or_bool) {
      if (const auto* t = std::get_if<Text>(&f.value)) {
        message = t->value;
      } else {
        // append_debug only appends, so clearing lets a later message replace an earlier one.
        message.clear();
        append_debug(message, f.value);
      }
      continue;
    }
    if (f.name == "time_stamp") {
      // Here the last signed time stamp wins, and one of another type is shown as an ordinary
      // field.
      if (const auto* v = std::get_if<std::int64_t>(&f.value)) {
        time_stamp = *v;
        continue;
      }
    }
    if (!fields.empty()) fields += ' ';
    fields += f.name;
    fields += '=';
    if (const auto* t = std::get_if<Text>(&f.value)) {
      fields += '"';
      fields += t->value;
      fields += '"';
    } else {
      append_debug(fields, f.value);
    }
  }
  OutputLogText out;
  std::optional<std::string> time;
  if (time_stamp) time = format_log_time(*time_stamp);
  if (!time) time = format_log_time(now);
  out.time = time.value_or("?");
  out.text = std::move(message);
  if (!fields.empty()) {
    out.text += ' ';
    out.text += fields;
  }
  // Done after message and fields are joined, so one pass covers both.
  hide_credentials_from(out.text, 0);
  return out;
}

}  // namespace tolvane::logging
