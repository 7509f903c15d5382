#include "output/visible_text.h"

#include <gtest/gtest.h>

#include "output/table.h"

namespace tolvane::output {
namespace {

const std::string R(REPLACEMENT_CHARACTER);

TEST(VisibleText, ControlCharactersAndInvalidBytesBecomeReplacements) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // input, one line, line breaks kept
      {"plain größe 😀", "plain größe 😀", "plain größe 😀"},
      {"\x1b[31mred\x1b[0m", R + "[31mred" + R + "[0m", R + "[31mred" + R + "[0m"},
      {"a\x07" "b\x08" "c\x7f" "d", "a" + R + "b" + R + "c" + R + "d", "a" + R + "b" + R + "c" + R + "d"},
      {"\xc2\x9b" "2J \xc2\x85", R + "2J " + R, R + "2J " + R},  // C1 controls as characters
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp", "\xc2\xa0nbsp"},         // the first character after C1 stays
      {"one\r\ntwo\tend", "one" + R + R + "two" + R + "end", "one\ntwo" + R + "end"},
      // Only a CR right before LF is part of a line end.
      {"a\rb\r\r\nc\r", "a" + R + "b" + R + R + R + "c" + R, "a" + R + "b" + R + "\nc" + R},
      {"bad \xff\xc3", "bad " + R + R, "bad " + R + R},
      {std::string("nul\0x", 5), "nul" + R + "x", "nul" + R + "x"},
  };
  for (const auto& [input, line, lines] : cases) {
    EXPECT_EQ(visible_text(input), line) << input;
    EXPECT_EQ(visible_text(input, LineBreaks::Keep), lines) << input;
  }
}

TEST(VisibleText, TableCellsAreShownVisiblyAndMeasuredAsShown) {
  Table t(TableStyleMode::Plain);
  t.add_column("Name", {"\x1b[2Jx", "ab"}).add_column("D", {"line\nbreak", "-"});
  EXPECT_EQ(table_display(t), "Name   D\n" + R + "[2Jx  line" + R + "break\nab     -\n");
}

}  // namespace
}  // namespace tolvane::output
