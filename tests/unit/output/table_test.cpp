/*
 * Checks the exact text of rendered tables: column widths, padding, row count and styling. Columns
 * are added by chained calls, then table_display turns the whole table into one string.
 */
#include "output/table.h"

#include <gtest/gtest.h>

namespace tolvane::output {
namespace {

TEST(Table, ExampleColumnsPaddedToWidthPlusTwo) {
  Table t(TableStyleMode::Plain);
  t.add_column("Command", {"widget", "painter"})
      .add_column("Version", {"2.1.0", "10.4.1"})
      .add_column("Description", {"Widget tool", "Tool"});
  EXPECT_EQ(table_display(t),
            "Command  Version  Description\n"
            "widget   2.1.0    Widget tool\n"
            "painter  10.4.1   Tool\n");
  // "Command" and "painter" both have 7 characters; the two spaces between columns are not part of
  // the width.
  EXPECT_EQ(t.columns()[0].width, 7u);
}

TEST(Table, EmptyWhenNoColumnsOrFirstColumnEmpty) {
  EXPECT_EQ(table_display(Table(TableStyleMode::Forced)), "");
  Table t(TableStyleMode::Forced);
  // The first column decides: B has a cell, yet not even a header is printed.
  t.add_column("A", {}).add_column("B", {"x"});
  EXPECT_EQ(table_display(t), "");
}

TEST(Table, RowsLimitedByShortestColumnLastColumnUnpadded) {
  Table t(TableStyleMode::Plain);
  // B has two cells, so two rows are printed and the longer columns lose the rest.
  t.add_column("A", {"1", "2", "3"}).add_column("B", {"x", "y"}).add_column("C", {"p", "q", "r", "s", "0123456789"});
  EXPECT_EQ(table_display(t), "A  B  C\n1  x  p\n2  y  q\n");
  Table w(TableStyleMode::Plain);
  w.add_column("H", {"0123456789", "a"}).add_column("Z", {"1", "2"});
  EXPECT_EQ(table_display(w), "H           Z\n0123456789  1\na           2\n");
}

TEST(Table, NonAsciiCellsKeepColumnsAligned) {
  Table t(TableStyleMode::Plain);
  t.add_column("Name", {"größe", "ab"}).add_column("V", {"1", "2"});
  // Five characters but seven bytes in UTF-8; padding by bytes would shift the next column.
  EXPECT_EQ(t.columns()[0].width, 5u);
  EXPECT_EQ(table_display(t), "Name   V\ngröße  1\nab     2\n");
}

TEST(Table, ForcedStyleBoldHeaderAndCellAttributesAroundPaddedText) {
  Table t(TableStyleMode::Forced);
  t.add_column("A", {"x"}).add_column("B", {"y"});
  // The padding lies inside the bold sequence, and plain cells get no escapes.
  EXPECT_EQ(table_display(t), "\x1b[1mA  \x1b[0m\x1b[1mB\x1b[0m\nx  y\n");
}

}  // namespace
}  // namespace tolvane::output
