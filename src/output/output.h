#pragma once

// The one output handle of a run: text mode (plain lines on standard output,
// task bars on standard error) or JSON mode (messages on standard output).
// Built once at start-up and shared by reference count.

#include <memory>
#include <string_view>

#include "output/json_protocol.h"
#include "output/progress.h"
#include "output/styled_text.h"

namespace tolvane::output {

// The three output options of the command line.
struct OutputFlags {
  bool json_output = false;         // --json
  bool json_pretty_output = false;  // --json-pretty
  bool skip_overhead = false;       // --skip-overhead
};

class Output {
 public:
  enum class Mode { Text, Json };

  // Text mode unless --json or --json-pretty; --json-pretty wins when both
  // are set; skip_overhead only matters in the JSON modes.
  static std::shared_ptr<Output> create(const OutputFlags& flags);
  static std::shared_ptr<Output> text(std::shared_ptr<ProgressDisplay> display);
  static std::shared_ptr<Output> json(JsonWriter writer);

  Mode mode() const { return display_ ? Mode::Text : Mode::Json; }
  bool is_json() const { return mode() == Mode::Json; }

  // The display in text mode, else nullptr.
  ProgressDisplay* progress_display() const { return display_.get(); }
  // The writer in the JSON modes, else nullptr.
  const JsonWriter* json_writer() const { return json_ ? &*json_ : nullptr; }

 private:
  Output(std::shared_ptr<ProgressDisplay> display, std::optional<JsonWriter> json)
      : display_(std::move(display)), json_(std::move(json)) {}

  std::shared_ptr<ProgressDisplay> display_;
  std::optional<JsonWriter> json_;
};

// Text mode: the text and "\n" on standard output. JSON modes: an "info"
// message with the text as a JSON string. A failed write is an internal error.
void write_text(const Output& output, std::string_view text);

// Text mode with a bar and a visible display: the text printed above the
// bars. Otherwise nothing.
void println_above_progress(const Output& output, const ProgressBar* bar, const StyledText& text);

// Like `println_above_progress` with "Warning: <text>", the word yellow when
// colours are enabled for standard output. Nothing in the JSON modes.
void print_warning(const Output& output, const ProgressBar* bar, std::string_view text);

// "Warning: <text>" on standard error in every mode, for what the user must
// see even without a task (in the JSON modes standard output belongs to the
// messages): above the bars of a visible display (the word yellow as for
// `print_warning`), else as a plain line under the display's lock.
void print_warning_on_stderr(const Output& output, std::string_view text);

// Standard output is a terminal, NO_COLOR absent, TERM set and not "dumb",
// CLICOLOR not "0"; or CLICOLOR_FORCE set to anything but "0". Worked out
// once per run.
bool colors_enabled_for_stdout();

// "VERB OBJECT", the verb green where colours are enabled for standard
// output: the informational lines of the package operations.
StyledText verb_line(std::string_view verb, std::string_view object);

}  // namespace tolvane::output
