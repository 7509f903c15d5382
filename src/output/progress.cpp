#include "output/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <utf8proc.h>

#include "base/fd.h"
#include "base/stdout.h"
#include "base/utf8.h"
#include "output/terminal.h"
#include "output/visible_text.h"

namespace tolvane::output {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t BAR_CELLS = 6;
constexpr std::size_t DEFAULT_WIDTH = 80;
constexpr double BURST = 20.0;
constexpr double REFILL_MS = 50.0;

std::string color_code(std::string_view name) {
  static constexpr std::pair<std::string_view, int> COLORS[] = {
      {"black", 30}, {"red", 31},     {"green", 32}, {"yellow", 33},
      {"blue", 34},  {"magenta", 35}, {"cyan", 36},  {"white", 37},
  };
  for (const auto& [n, code] : COLORS) {
    if (n == name) return "\x1b[" + std::to_string(code) + "m";
  }
  return {};
}

std::string elapsed_precise(Clock::duration elapsed) {
  const long long secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  const long long days = secs / 86400;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", (secs % 86400) / 3600, (secs % 3600) / 60, secs % 60);
  return days > 0 ? std::to_string(days) + "d " + buf : std::string(buf);
}

constexpr std::size_t TAB_STOP = 8;
constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();

struct Reached {
  std::size_t column;
  bool cut;  // a character did not fit
};

// Appends the text as the terminal shows it when it starts at `column`,
// cut before the first character that would end beyond column `limit`:
// tabs become blanks up to the next tab stop, control characters and bytes
// that are not UTF-8 a replacement character (they would move the cursor
// and break the frame's line count), and each character takes the columns
// it takes on the terminal.
Reached append_columns(std::string& out, std::string_view text, std::size_t column, std::size_t limit) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Each byte that is not UTF-8 is a replacement character of its own.
    const base::Utf8Char c = base::utf8_char_at(text, i);
    const std::size_t n = c.code ? c.length : 1;
    if (c.code == U'\t') {
      const std::size_t stop = std::min((column / TAB_STOP + 1) * TAB_STOP, limit);
      if (stop > column) out.append(stop - column, ' ');
      column = stop;
      if (column == limit) return {column, i + 1 < text.size()};
      i += n;
      continue;
    }
    const bool replaced = is_replaced_character(c.code);
    const int w = replaced ? 1 : utf8proc_charwidth(static_cast<utf8proc_int32_t>(*c.code));
    const std::size_t cols = w < 0 ? 1 : static_cast<std::size_t>(w);
    if (column + cols > limit) return {column, true};
    if (replaced) {
      out += REPLACEMENT_CHARACTER;
    } else {
      out.append(text.substr(i, n));
    }
    column += cols;
    i += n;
  }
  return {column, false};
}

// Whether the program's own SGR sequence switches all styling off.
bool is_reset(std::string_view sgr) { return sgr == StyledText::RESET || sgr == "\x1b[m"; }

// Appends a bar's message from `column` on: its first line only, shown text
// as `append_columns` shows it, the program's styling as it is (or dropped
// without `colors`) taking no columns. A cut falls between characters,
// never inside a styling sequence, and styling still switched on where the
// message stops is reset, so it cannot run into the next line.
// Returns the column where the message ends.
std::size_t append_message(std::string& out, const StyledText& message, std::size_t column, std::size_t limit,
                           bool colors) {
  bool styled = false;
  for (const auto& piece : message.pieces()) {
    if (piece.styling) {
      if (colors) {
        out += piece.bytes;
        styled = !is_reset(piece.bytes);
      }
      continue;
    }
    const std::size_t line_end = piece.bytes.find('\n');
    const Reached reached = append_columns(out, piece.bytes.substr(0, line_end), column, limit);
    column = reached.column;
    if (reached.cut || line_end != std::string_view::npos) break;
  }
  if (styled) out += StyledText::RESET;
  return column;
}

}  // namespace

ProgressBar::ProgressBar(std::uint64_t length, std::string prefix, StyledText message, BarStyle style)
    : length_(length),
      prefix_(std::move(prefix)),
      message_(std::move(message)),
      style_(std::move(style)),
      started_(Clock::now()) {}

std::uint64_t ProgressBar::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

std::string ProgressBar::message() const {
  std::lock_guard lock(mutex_);
  return message_.bytes();
}

bool ProgressBar::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void ProgressBar::update(std::optional<std::uint64_t> position, std::optional<StyledText> message) {
  {
    std::lock_guard lock(mutex_);
    if (position) position_ = *position;
    if (message) message_ = std::move(*message);
  }
  redraw(false);
}

void ProgressBar::set_style(BarStyle style) {
  std::lock_guard lock(mutex_);
  style_ = std::move(style);
}

void ProgressBar::finish_with_message(StyledText message) {
  {
    std::lock_guard lock(mutex_);
    position_ = length_;
    message_ = std::move(message);
    finished_ = true;
    if (!ended_) ended_ = Clock::now();
  }
  redraw(true);
}

void ProgressBar::abandon() {
  {
    std::lock_guard lock(mutex_);
    position_ = length_;
    finished_ = true;
    if (!ended_) ended_ = Clock::now();
  }
  redraw(true);
}

void ProgressBar::tick() { redraw(false); }

void ProgressBar::redraw(bool force) {
  ProgressDisplay* display;
  {
    std::lock_guard lock(mutex_);
    display = display_;
  }
  if (display != nullptr) display->draw(force);
}

std::string ProgressBar::render(std::size_t width, bool colors, Clock::time_point now, std::size_t* columns) const {
  std::lock_guard lock(mutex_);
  double f = length_ == 0 ? 1.0 : static_cast<double>(position_) / static_cast<double>(length_);
  f = std::clamp(f, 0.0, 1.0);
  const double cells = f * BAR_CELLS;
  std::size_t done = static_cast<std::size_t>(std::floor(cells));
  if (cells > 0.0 && cells < static_cast<double>(BAR_CELLS)) ++done;  // the head

  std::string plain_head = "[";
  plain_head += elapsed_precise(ended_.value_or(now) - started_);
  plain_head += "] ";
  std::string filled(done, '#');
  std::string empty(BAR_CELLS - done, '-');
  char pos[32];
  std::snprintf(pos, sizeof pos, " %3llu%% [", static_cast<unsigned long long>(position_));
  std::string tail = pos;
  std::size_t column = plain_head.size() + BAR_CELLS + tail.size();  // ASCII so far
  column = append_columns(tail, prefix_, column, NO_LIMIT).column;
  tail += "] ";
  column += 2;

  if (column > width) {
    // Not even the fixed fields fit: a plain line cut at the width, so the
    // frame keeps one terminal line per bar.
    std::string line;
    const Reached reached = append_columns(line, plain_head + filled + empty + tail, 0, width);
    if (columns != nullptr) *columns = reached.column;
    return line;
  }
  std::string shown_message;
  const std::size_t end = append_message(shown_message, message_, column, width, colors);
  if (columns != nullptr) *columns = end;

  std::string line = plain_head;
  if (colors) {
    const std::string on_filled = color_code(style_.filled);
    const std::string on_empty = color_code(style_.empty);
    if (!filled.empty()) line += on_filled + filled + (on_filled.empty() ? "" : "\x1b[0m");
    if (!empty.empty()) line += on_empty + empty + (on_empty.empty() ? "" : "\x1b[0m");
  } else {
    line += filled + empty;
  }
  line += tail;
  line += shown_message;
  return line;
}

ProgressDisplay::ProgressDisplay() : ProgressDisplay(STDERR_FILENO, terminal::stderr_display_visible()) {}

ProgressDisplay::ProgressDisplay(int fd, bool visible, std::optional<std::size_t> width,
                                 std::optional<std::size_t> height)
    : fd_(fd), visible_(visible), fixed_width_(width), fixed_height_(height), last_refill_(Clock::now()) {}

std::size_t ProgressDisplay::width() const {
  if (fixed_width_) return *fixed_width_;
  return terminal::terminal_width(fd_).value_or(DEFAULT_WIDTH);
}

std::optional<std::size_t> ProgressDisplay::height() const {
  if (fixed_height_) return fixed_height_;
  return terminal::terminal_height(fd_);
}

void ProgressDisplay::add(const std::shared_ptr<ProgressBar>& bar) {
  {
    std::unique_lock lock(mutex_);
    bars_.push_back(bar);
  }
  {
    std::lock_guard bar_lock(bar->mutex_);
    bar->display_ = this;
  }
  draw(true);
}

bool ProgressDisplay::take_draw_token(Clock::time_point now) {
  const double ms = std::chrono::duration<double, std::milli>(now - last_refill_).count();
  last_refill_ = now;
  tokens_ = std::min(BURST, tokens_ + ms / REFILL_MS);
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

void ProgressDisplay::draw(bool force) {
  if (!visible_) return;
  std::unique_lock lock(mutex_);
  if (!take_draw_token(Clock::now()) && !force) return;
  // Drawing failures are not the run's business.
  (void)write_frame({});
}

base::Status ProgressDisplay::println(const StyledText& text, base::OnRequest on_request) {
  if (!visible_) return {};
  // Split like lines(): a final line end adds no empty line; "\r\n" counts as
  // one line end. Styling still on at a line end is reset there, so it
  // cannot reach the bars below.
  std::string lines;
  std::size_t column = 0;
  bool styled = false;
  bool line_open = false;
  for (const auto& piece : text.pieces()) {
    if (piece.styling) {
      lines += piece.bytes;
      styled = !is_reset(piece.bytes);
      continue;
    }
    std::string_view rest = piece.bytes;
    while (true) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      column = append_columns(lines, line, column, NO_LIMIT).column;
      line_open = line_open || !line.empty();
      if (end == std::string_view::npos) break;
      if (styled) lines += StyledText::RESET;
      styled = false;
      lines += '\n';
      column = 0;
      line_open = false;
      rest = rest.substr(end + 1);
    }
  }
  if (styled) lines += StyledText::RESET;
  if (line_open || lines.empty()) lines += '\n';
  std::unique_lock lock(mutex_);
  take_draw_token(Clock::now());
  return write_frame(lines, on_request);
}

std::string ProgressDisplay::erase_drawn_bars() {
  if (drawn_columns_.empty()) return {};
  const std::size_t w = std::max<std::size_t>(width(), 1);
  std::size_t rows = 0;
  for (const std::size_t columns : drawn_columns_) rows += std::max<std::size_t>(1, (columns + w - 1) / w);
  drawn_columns_.clear();
  return "\x1b[" + std::to_string(rows) + "A\r\x1b[J";
}

base::Status ProgressDisplay::write_frame(std::string_view lines_above, base::OnRequest on_request) {
  std::string frame = erase_drawn_bars();
  frame += lines_above;
  const std::size_t w = width();
  const auto now = Clock::now();
  // A frame taller than the terminal cannot be erased by moving up (the
  // cursor stops at the top row) and would leave stale copies in the
  // scrollback: only the newest bars that fit are drawn, one row kept free
  // for the cursor.
  std::size_t first = 0;
  if (const auto rows = height(); rows && bars_.size() + 1 > *rows) {
    first = *rows == 0 ? bars_.size() : bars_.size() - (*rows - 1);
  }
  for (std::size_t i = first; i < bars_.size(); ++i) {
    std::size_t columns = 0;
    frame += bars_[i]->render(w, true, now, &columns);
    frame += '\n';
    drawn_columns_.push_back(columns);
  }
  return base::write_all(fd_, frame, on_request);
}

base::Status ProgressDisplay::print_stdout_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  static const bool stdout_on_terminal = ::isatty(STDOUT_FILENO) == 1;
  if (!visible_ || !stdout_on_terminal) return base::StdoutWriter::instance().write(line);
  std::unique_lock lock(mutex_);
  if (drawn_columns_.empty()) return base::StdoutWriter::instance().write(line);
  // Clearing and redrawing are drawing: their failures are not the run's.
  (void)base::write_all(fd_, erase_drawn_bars());
  auto written = base::StdoutWriter::instance().write(line);
  take_draw_token(Clock::now());
  (void)write_frame({});
  return written;
}

base::Status ProgressDisplay::write_locked(std::string_view bytes, base::OnRequest on_request) {
  std::unique_lock lock(mutex_);
  return base::write_all(fd_, bytes, on_request);
}

}  // namespace tolvane::output
