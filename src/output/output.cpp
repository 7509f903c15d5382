/*
 * Builds the run's output handle and sends text either to the progress display or to the JSON
 * writer. `create` fills exactly one of the two, so the functions here tell the modes apart by
 * testing a pointer for null. `write_text` reports a failed write as an internal error, while
 * lines above the bars and warnings drop theirs.
 */
#include "output/output.h"

#include <unistd.h>

#include "base/fd.h"
#include "base/internal.h"
#include "output/visible_text.h"

namespace tolvane::output {

std::shared_ptr<Output> Output::create(const OutputFlags& flags) {
  if (!flags.json_output && !flags.json_pretty_output) return text(std::make_shared<ProgressDisplay>());
  return json(JsonWriter(flags.json_pretty_output, flags.skip_overhead));
}

std::shared_ptr<Output> Output::text(std::shared_ptr<ProgressDisplay> display) {
  // The constructor is private, out of reach of `std::make_shared`, hence the plain `new`.
  return std::shared_ptr<Output>(new Output(std::move(display), std::nullopt));
}

std::shared_ptr<Output> Output::json(JsonWriter writer) {
  return std::shared_ptr<Output>(new Output(nullptr, writer));
}

void write_text(const Output& output, std::string_view text) {
  if (const JsonWriter* writer = output.json_writer()) {
    write_output_message(*writer, OutputMessage{Info{Json(std::string(text))}});
    return;
  }
  // Without a writer the display is used unchecked, so a text handle needs a non-null display.
  if (auto st = output.progress_display()->print_stdout_line(text); !st) {
    base::internal_error("failed printing to stdout: " + st.error().message());
  }
}

namespace {

// The word in the colour where colours are enabled for standard output,
// plain otherwise.
StyledText word_for_stdout(std::string_view word, Colour colour) {
  StyledText text;
  // The append calls return a reference to the local, so without the move the result would be
  // copied.
  if (colors_enabled_for_stdout()) return std::move(text.append_coloured(word, colour));
  return std::move(text.append(word));
}

}  // namespace

void println_above_progress(const Output& output, const ProgressBar* bar, const StyledText& text) {
  ProgressDisplay* display = output.progress_display();
  if (display == nullptr || bar == nullptr || display->is_hidden()) return;
  (void)display->println(text);
}

void print_warning(const Output& output, const ProgressBar* bar, std::string_view text) {
  ProgressDisplay* display = output.progress_display();
  if (display == nullptr || bar == nullptr || display->is_hidden()) return;
  StyledText line = word_for_stdout("Warning", Colour::Yellow);
  // Appended as shown text, so `println` replaces control characters in it; only the word before
  // it carries styling.
  line.append(": ").append(text);
  (void)display->println(line);
}

void print_warning_on_stderr(const Output& output, std::string_view text) {
  ProgressDisplay* display = output.progress_display();
  // A hidden display must not take this branch: its `println` returns without writing and the
  // warning would be lost.
  if (display != nullptr && !display->is_hidden()) {
    StyledText line = word_for_stdout("Warning", Colour::Yellow);
    line.append(": ").append(text);
    (void)display->println(line);
    return;
  }
  // A failed write cannot be reported anywhere else.
  const std::string line = "Warning: " + visible_text(text, LineBreaks::Keep) + "\n";
  // Even a hidden display holds the lock that keeps lines of several threads apart; JSON mode has
  // no display, so it writes directly.
  if (display != nullptr) {
    (void)display->write_locked(line);
  } else {
    (void)base::write_all(STDERR_FILENO, line);
  }
}

StyledText verb_line(std::string_view verb, std::string_view object) {
  StyledText line = word_for_stdout(verb, Colour::Green);
  line.append(" ").append(object);
  return line;
}

}  // namespace tolvane::output
