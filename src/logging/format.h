#pragma once

// Rendering of log events: the file line and the text shown through the
// run's output, their time format and the debug rendering of field values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logging/event.h"

namespace tolvane::logging {

// "%Y-%m-%dT%H:%M:%S%.3fZ" in UTC, milliseconds truncated.
inline constexpr std::string_view LOG_TIME_FORMAT = "%Y-%m-%dT%H:%M:%S%.3fZ";

// Microseconds since the epoch, now.
std::int64_t now_micros();

// The time in LOG_TIME_FORMAT, or nothing when it is no representable date.
std::optional<std::string> format_log_time(std::int64_t micros_since_epoch);

// Debug rendering: text quoted and escaped, numbers in shortest form (whole
// floats with ".0", exponent form beyond 1e16 and below 1e-4), the event's
// own text and errors as themselves with their control characters escaped.
void append_debug(std::string& out, const FieldValue& value);
void append_debug_text(std::string& out, std::string_view text);
// The text with its control characters (and the format characters that
// hide or reorder text) written as the debug rendering writes them, without
// quotes: what comes from outside can neither break a line nor drive a
// terminal.
void append_escaped_controls(std::string& out, std::string_view text);
void append_float(std::string& out, double value);

// The file line of an event, "\n" included, appended to `out`. `now` is
// used unless the event carries a "time_stamp" field of a signed integer.
void append_file_line(std::string& out, const Event& event, std::int64_t now, std::int64_t pid);

// What the output layer shows of an event.
struct OutputLogText {
  std::string time;  // LOG_TIME_FORMAT
  std::string text;  // message, then a space and the other fields
};
OutputLogText output_log_text(const Event& event, std::int64_t now);

}  // namespace tolvane::logging
