/*
 * Lays out columns of text as an aligned table. `add_column` makes each text visible and measures
 * it once, so `table_display` can write the header and rows in a single pass with the widths
 * already known. Cells are stored by column but written by row, and styling is decided once for
 * the whole table.
 */
#include "output/table.h"

#include <algorithm>

#include "base/utf8.h"
#include "output/output.h"
#include "output/visible_text.h"

namespace tolvane::output {
namespace {

constexpr std::uint8_t BOLD = 1;

// Width and padding use the same measure, characters, so a column holding
// non-ASCII text is padded exactly to its visible width.
std::size_t text_width(std::string_view text) { return base::utf8_char_count(text); }

void write_field(std::string& out, std::string_view text, std::size_t pad_to, bool last, bool styled,
                 std::uint8_t attributes) {
  const bool escapes = styled && attributes != 0;
  if (escapes) {
    for (int bit = 0; bit < 8; ++bit) {
      // Bit n becomes SGR code n + 1: attributes 5, bits 0 and 2, give codes 1 and 3.
      if (attributes & (1u << bit)) out += "\x1b[" + std::to_string(bit + 1) + "m";
    }
  }
  out += text;
  if (!last) {
    // Measured on the text alone, since the escape sequences in `out` take no columns.
    const std::size_t w = text_width(text);
    if (w < pad_to) out.append(pad_to - w, ' ');
  }
  if (escapes) out += "\x1b[0m";
}

}  // namespace

Table& Table::add_column(std::string header, std::vector<std::string> cells) {
  Column column;
  column.header = visible_text(header);
  column.width = text_width(column.header);
  column.cells.reserve(cells.size());
  for (const auto& text : cells) {
    // Cells hold names, versions and descriptions from packages and
    // indexes: shown visibly, and measured as shown.
    column.cells.push_back(Cell{visible_text(text), 0});
    // The header sets the minimum: "Name" over an eight-character cell gives width 8, and the
    // header is then padded to 10.
    column.width = std::max(column.width, text_width(column.cells.back().text));
  }
  columns_.push_back(std::move(column));
  return *this;
}

std::string table_display(const Table& table) {
  const auto& columns = table.columns();
  // Without cells in the first column the result is empty, with no header line either.
  if (columns.empty() || columns.front().cells.empty()) return {};
  std::size_t rows = columns.front().cells.size();
  // Uneven columns are cut to the shortest, 3 and 2 cells giving 2 rows, which keeps `cells[r]` in
  // range.
  for (const auto& c : columns) rows = std::min(rows, c.cells.size());

  const bool styled = table.mode() == TableStyleMode::Forced ||
                      (table.mode() == TableStyleMode::Auto && colors_enabled_for_stdout());
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    write_field(out, columns[i].header, columns[i].width + 2, i + 1 == columns.size(), styled, BOLD);
  }
  out += '\n';
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const Cell& cell = columns[i].cells[r];
      write_field(out, cell.text, columns[i].width + 2, i + 1 == columns.size(), styled, cell.attributes);
    }
    out += '\n';
  }
  return out;
}

}  // namespace tolvane::output
