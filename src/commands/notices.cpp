#include "commands/notices.h"

#include <string>

#include "logging/format.h"
#include "output/json_protocol.h"
#include "output/visible_text.h"

namespace tolvane::commands {

namespace {

// A line on standard error in text mode, above the bars where they show.
void print_on_stderr(const output::Output& output, const output::StyledText& line,
                     base::OnRequest on_request = base::OnRequest::KeepWriting) {
  output::ProgressDisplay* display = output.progress_display();
  if (display == nullptr) return;
  if (!display->is_hidden()) {
    (void)display->println(line, on_request);
    return;
  }
  (void)display->write_locked(output::visible_text(line.bytes(), output::LineBreaks::Keep) + "\n", on_request);
}

}  // namespace

void print_waiting(const output::Output& output, std::string_view text) {
  // The run waits while it says so: a reader that does not read must not
  // keep it from ending when it is asked to stop.
  const base::OnRequest on_request = base::OnRequest::GiveUp;
  if (const output::JsonWriter* writer = output.json_writer()) {
    output::write_output_message(
        *writer,
        output::OutputMessage{output::Log{output::LogMessage{
            "INFO", std::string(text), logging::format_log_time(logging::now_micros()).value_or("")}}},
        on_request);
    return;
  }
  output::StyledText line;
  line.append(text);
  print_on_stderr(output, line, on_request);
}

package::StoreNoticeSinks store_notice_sinks(const std::shared_ptr<output::Output>& output) {
  package::StoreNoticeSinks sinks;
  sinks.warning = [output](std::string_view text) {
    output::StyledText line;
    line.append("Warning: ").append(text);
    print_on_stderr(*output, line);
  };
  sinks.waiting = [output](std::string_view text) { print_waiting(*output, text); };
  return sinks;
}

}  // namespace tolvane::commands
