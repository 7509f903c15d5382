/*
 * Pins down the text that log events turn into, both as a complete file line with its header and
 * as the output text with its separate time. The helpers file_line and shown pass a field list
 * through one renderer each with the fixed clock value T0, so the expected strings are constants.
 * Several fields are special, and the two renderers treat some of them differently, so a change to
 * one needs a look at the cases of both.
 */
#include "logging/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane::logging {
namespace {

// 2026-01-15T09:30:00.123Z
constexpr std::int64_t T0 = 1768469400123456;

// The vector is taken by value and named, so the fields stay alive for the whole call even when
// the event only refers to them.
std::string file_line(Level level, std::string_view target, std::vector<Field> fields) {
  std::string out;
  append_file_line(out, Event{level, target, fields}, T0, 4242);
  return out;
}

OutputLogText shown(std::vector<Field> fields) { return output_log_text(Event{Level::Info, "t", fields}, T0); }

TEST(LogTime, FormatsUtcWithTruncatedMilliseconds) {
  EXPECT_EQ(format_log_time(T0), "2026-01-15T09:30:00.123Z");
  EXPECT_EQ(format_log_time(0), "1970-01-01T00:00:00.000Z");
  // One microsecond before the epoch rounds down to .999 of the previous second; rounding toward
  // zero would give 1970 instead.
  EXPECT_EQ(format_log_time(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_log_time(951782400000000), "2000-02-29T00:00:00.000Z");
  // Both ends of the range give an empty result rather than a wrapped date.
  EXPECT_FALSE(format_log_time(INT64_MAX));
  EXPECT_FALSE(format_log_time(INT64_MIN));
}

TEST(FileLine, MessageThenFieldsAfterTheHeader) {
  EXPECT_EQ(file_line(Level::Info, "tolvane_registry::artifactory",
                      {{"message", Display{"Downloading"}}, {"count", 3}, {"size", 12}}),
            "[2026-01-15T09:30:00.123Z] [4242] INFO - [tolvane_registry::artifactory] Downloading count=3 size=12\n");
  EXPECT_EQ(file_line(Level::Warn, "tolvane_proxy", {{"message", Display{"Low space"}}}),
            "[2026-01-15T09:30:00.123Z] [4242] WARN - [tolvane_proxy] Low space\n");
}

TEST(FileLine, SpecialFields) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::string expected;
  };
  // The header ends in a space, so an event without fields still leaves "[t] " before the newline.
  const std::string head = "[2026-01-15T09:30:00.123Z] [4242] INFO - [t] ";
  const std::vector<Case> cases = {
      {"only a field", {{"a", 1}}, head + "a=1\n"},
      {"empty", {}, head + "\n"},
      {"empty message", {{"message", Display{""}}}, head + "\n"},
      {"time_stamp keeps its separator", {{"message", Display{"Done"}}, {"time_stamp", std::int64_t{0}}},
       "[1970-01-01T00:00:00.000Z] [4242] INFO - [t] Done \n"},
      {"unsigned time_stamp uses the clock", {{"time_stamp", std::uint64_t{0}}}, head + "\n"},
      {"out-of-range time_stamp uses the clock", {{"time_stamp", INT64_MAX}}, head + "\n"},
      {"self.target replaces the target", {{"message", Display{"x"}}, {"self.target", "cmd"}},
       "[2026-01-15T09:30:00.123Z] [4242] INFO - [cmd] x \n"},
      {"text is quoted and escaped", {{"v", "a\"b\\c\n\x01"}}, head + "v=\"a\\\"b\\\\c\\n\\u{1}\"\n"},
      {"message recorded as text is quoted", {{"message", "hi"}}, head + "\"hi\"\n"},
      {"kinds", {{"b", true}, {"f", 1.0}, {"g", 1e16}, {"h", 0.00001}, {"i", -5}, {"e", ErrorText{"boom"}}},
       head + "b=true f=1.0 g=1e16 h=1e-5 i=-5 e=boom\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_line(Level::Info, "t", c.fields), c.expected) << c.name;
  }
}

TEST(DebugRendering, Floats) {
  // Whole numbers keep ".0". The exponent form starts at 1e16 for large values, while 1e15 and
  // 0.0001 are still written out.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"}, {1.5, "1.5"}, {-2.0, "-2.0"}, {0.1, "0.1"}, {1e15, "1000000000000000.0"},
      {1.5e16, "1.5e16"}, {1e-4, "0.0001"}, {1.25e-7, "1.25e-7"}};
  for (const auto& [v, text] : cases) {
    std::string out;
    append_float(out, v);
    EXPECT_EQ(out, text);
  }
}

TEST(OutputLogText, MessageAndFields) {
  auto t = shown({{"message", Display{"Downloading"}}, {"count", 3}, {"size", 12}});
  EXPECT_EQ(t.text, "Downloading count=3 size=12");
  EXPECT_EQ(t.time, "2026-01-15T09:30:00.123Z");

  // Each ordinary field brings its own leading space, so without a message the text starts with
  // one.
  EXPECT_EQ(shown({{"a", 1}}).text, " a=1");
  EXPECT_EQ(shown({}).text, "");
  // Text fields are quoted but not escaped.
  EXPECT_EQ(shown({{"v", "a\"b"}}).text, " v=\"a\"b\"");
  // Here a text message loses its quotes, which the file line keeps.
  EXPECT_EQ(shown({{"message", "plain"}}).text, "plain");
  // An integer or boolean "message" is an ordinary field.
  EXPECT_EQ(shown({{"message", 5}}).text, " message=5");
  EXPECT_EQ(shown({{"self.target", "cmd"}}).text, " self.target=\"cmd\"");

  // A signed time_stamp moves into the time and leaves no separator, unlike in the file line.
  auto stamped = shown({{"message", Display{"x"}}, {"time_stamp", std::int64_t{0}}});
  EXPECT_EQ(stamped.text, "x");
  EXPECT_EQ(stamped.time, "1970-01-01T00:00:00.000Z");
  // An unsigned one stays an ordinary field and the clock supplies the time; the file line leaves
  // it out.
  auto unsigned_stamp = shown({{"time_stamp", std::uint64_t{0}}});
  EXPECT_EQ(unsigned_stamp.text, " time_stamp=0");
  EXPECT_EQ(unsigned_stamp.time, "2026-01-15T09:30:00.123Z");
}

}  // namespace
}  // namespace tolvane::logging
