#pragma once

// A text table of left-aligned columns with two spaces between them; the
// last column is not padded. Widths and padding both count characters
// (Unicode scalar values), so columns stay aligned with non-ASCII text.
// Headers and cells are shown as `visible_text`: a cell can hold neither a
// line break nor anything that drives the terminal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::output {

enum class TableStyleMode : std::uint8_t {
  Plain = 0,   // never styled
  Auto = 1,    // styled when colours are enabled for standard output
  Forced = 2,  // always styled
};

// Bit n of `attributes` is the terminal attribute with SGR code n + 1
// (bit 0 bold, 1 dim, 2 italic, 3 underlined, 4 blink, 5 rapid blink,
// 6 reverse, 7 hidden).
struct Cell {
  std::string text;
  std::uint8_t attributes = 0;
};

struct Column {
  std::string header;
  std::vector<Cell> cells;
  std::size_t width = 0;  // the widest of header and cells, in characters
};

class Table {
 public:
  explicit Table(TableStyleMode mode) : mode_(mode) {}

  Table& add_column(std::string header, std::vector<std::string> cells);

  const std::vector<Column>& columns() const { return columns_; }
  TableStyleMode mode() const { return mode_; }

 private:
  std::vector<Column> columns_;
  TableStyleMode mode_;
};

// The table as text: a header line and one line per row (as many rows as
// the shortest column has cells), each ending with "\n"; empty when there
// are no columns or the first has no cells.
std::string table_display(const Table& table);

}  // namespace tolvane::output
