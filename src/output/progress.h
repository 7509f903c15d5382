#pragma once

// The multi-bar progress display of a text-mode run: every task bar, one line
// each, drawn on standard error below any lines printed above them. Each
// frame is one write; at most 20 redraws a second, forced redraws (a line
// printed above the bars, a bar finishing) never held back. A hidden display
// draws nothing at all.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stdout.h"
#include "output/styled_text.h"

namespace tolvane::output {

class ProgressDisplay;

// Colours of a bar's cells: done cells and the head in `filled`, cells still
// to do in `empty` (names such as "cyan", "blue", "green").
struct BarStyle {
  std::string filled;
  std::string empty;
};

// One bar: "[{elapsed_precise}] {bar:6.<filled>/<empty>} {pos:>3}% [{prefix}] {wide_msg}".
class ProgressBar {
 public:
  ProgressBar(std::uint64_t length, std::string prefix, StyledText message, BarStyle style);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  std::uint64_t position() const;
  // The message's bytes, its styling included.
  std::string message() const;
  bool is_finished() const;

  void set_style(BarStyle style);
  // The position or the message or both stored together, then one redraw
  // as often as the display's rate allows.
  void update(std::optional<std::uint64_t> position, std::optional<StyledText> message);
  // Position := length, message := the text; a forced redraw.
  void finish_with_message(StyledText message);
  // The end of a bar whose task was never finished: position := length,
  // message and style kept; a forced redraw.
  void abandon();
  // A redraw as the rate allows (the steady tick).
  void tick();

  // The line as drawn at `now`, cut to `width` terminal columns (wide
  // characters take two, tabs reach the next stop of eight, the message's
  // own styling none; a cut never splits it, and styling that a cut leaves
  // switched on is reset); colours, the bar's and the message's, only when
  // `colors` is set. `columns`, when given, receives the columns the line
  // takes on the terminal.
  std::string render(std::size_t width, bool colors, std::chrono::steady_clock::time_point now,
                     std::size_t* columns = nullptr) const;

 private:
  friend class ProgressDisplay;
  void redraw(bool force);

  mutable std::mutex mutex_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  std::string prefix_;
  StyledText message_;
  BarStyle style_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point started_;
  // When the bar ended; its elapsed time stands still from then on, so the
  // redraws of other bars leave its last frame as it was.
  std::optional<std::chrono::steady_clock::time_point> ended_;
  ProgressDisplay* display_ = nullptr;  // set once when attached
};

class ProgressDisplay {
 public:
  // On standard error, visible only when standard error is a terminal,
  // NO_COLOR is absent and TERM is set, UTF-8 and not "dumb".
  ProgressDisplay();
  // On `fd` with the visibility given; `width` and `height` fix the
  // terminal's size (otherwise asked from the terminal; 80 columns and no
  // row limit when unknown).
  ProgressDisplay(int fd, bool visible, std::optional<std::size_t> width = std::nullopt,
                  std::optional<std::size_t> height = std::nullopt);
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  bool is_hidden() const { return !visible_; }

  // Adds a bar below the existing ones and draws it.
  void add(const std::shared_ptr<ProgressBar>& bar);

  // Prints the text above all bars (split at line ends; an empty text gives
  // one empty line) and redraws the bars below it. Nothing when hidden. The
  // text's styling reaches the terminal as it is; control characters of its
  // shown text are replaced, like those of a bar's message.
  // Returns the write error, which only the log layer acts on (a lost log
  // line is an internal error); redraws themselves never fail visibly.
  // `on_request`: what the write does once a termination request comes.
  base::Status println(const StyledText& text, base::OnRequest on_request = base::OnRequest::KeepWriting);

  // Redraws all bars; unforced redraws beyond the rate limit are skipped.
  void draw(bool force);

  // A plain result line (the text and "\n") on standard output. While bars
  // are on the terminal and standard output is a terminal too, the bars are
  // cleared first and drawn again below the line, so no redraw can erase it.
  // Returns the error of the write to standard output.
  base::Status print_stdout_line(std::string_view text);

  // Writes the bytes to the display's stream as one unit under the display's
  // lock, drawn or hidden (log lines of a hidden display go this way, so
  // lines of several threads never mix).
  base::Status write_locked(std::string_view bytes, base::OnRequest on_request = base::OnRequest::KeepWriting);

 private:
  bool take_draw_token(std::chrono::steady_clock::time_point now);
  std::size_t width() const;
  std::optional<std::size_t> height() const;
  // Builds and writes one frame: erase the previous bars, the given lines,
  // then all bars. Caller holds `mutex_` for writing.
  base::Status write_frame(std::string_view lines_above, base::OnRequest on_request = base::OnRequest::KeepWriting);
  // Moves the cursor back to the first row of the bars drawn last and
  // clears from there down. Caller holds `mutex_` for writing.
  std::string erase_drawn_bars();

  int fd_;
  bool visible_;
  std::optional<std::size_t> fixed_width_;
  std::optional<std::size_t> fixed_height_;
  mutable std::shared_mutex mutex_;
  std::vector<std::shared_ptr<ProgressBar>> bars_;
  // The columns each bar line drawn last took. A terminal narrowed since
  // then may have reflowed a line into several rows, so the rows to erase
  // are counted at the width of the moment.
  std::vector<std::size_t> drawn_columns_;
  // Token bucket: bursts of up to 20, refilled one per 50 ms.
  double tokens_ = 20.0;
  std::chrono::steady_clock::time_point last_refill_;
};

}  // namespace tolvane::output
