/*
 * Checks the text format_error_report makes of error chains built by nesting Error::context. A
 * table compares whole reports, covering numbering, line breaks, transparent wrappers and replaced
 * control characters; a longer chain then checks alignment of two-digit cause numbers.
 */
#include "app/error_report.h"

#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

using base::Error;

struct Case {
  const char* name;
  Error error;
  std::string expected;
};

TEST(ErrorReport, FormsOfTheCauseChain) {
  // A single cause has no number; two or more count from 0, and further lines of a numbered cause
  // are indented seven spaces, under its text.
  const Case cases[] = {
      {"no cause", Error("boom"), "Error: boom\n"},
      {"one cause", Error::context("outer", Error("inner")), "Error: outer\n\nCaused by:\n    inner\n"},
      {"two causes", Error::context("outer", Error::context("mid", Error("inner"))),
       "Error: outer\n\nCaused by:\n    0: mid\n    1: inner\n"},
      {"three causes", Error::context("a", Error::context("b", Error::context("c", Error("d")))),
       "Error: a\n\nCaused by:\n    0: b\n    1: c\n    2: d\n"},
      {"multi-line message", Error("first\nsecond"), "Error: first\nsecond\n"},
      {"multi-line single cause", Error::context("outer", Error("x\ny")), "Error: outer\n\nCaused by:\n    x\n    y\n"},
      {"multi-line numbered cause", Error::context("outer", Error::context("x\ny", Error("z"))),
       "Error: outer\n\nCaused by:\n    0: x\n       y\n    1: z\n"},
      {"transparent wrapper adds no line", Error::transparent("Unexpected", Error::context("shown", Error("cause"))),
       "Error: shown\n\nCaused by:\n    cause\n"},
      {"quoted data cannot drive the terminal", Error::context("bad \x1b[2J", Error("body\r\n\x07")),
       "Error: bad \xEF\xBF\xBD[2J\n\nCaused by:\n    body\n    \xEF\xBF\xBD\n"},
      // A server's lines end in CR LF: a line break; a lone CR is not one.
      {"server lines", Error::context("outer", Error("<h1>403</h1>\r\n<p>no\rway</p>\r\n")),
       "Error: outer\n\nCaused by:\n    <h1>403</h1>\n    <p>no\xEF\xBF\xBDway</p>\n    \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_error_report(c.error), c.expected) << c.name;
}

TEST(ErrorReport, NumbersAreRightAlignedInAFieldOfFive) {
  Error e("last");
  // Each pass wraps the previous error, so "level 10" ends outermost as the message, "level 9" to
  // "level 0" become causes 0 to 9, and "last" is cause 10, the first with two digits.
  for (int i = 0; i < 11; ++i) e = Error::context("level " + std::to_string(i), e);
  const std::string text = format_error_report(e);
  EXPECT_NE(text.find("\n    9: level 0\n   10: last\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tolvane::app
