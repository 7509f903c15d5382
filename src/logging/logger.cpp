/*
 * Sets up logging for a run and shows events through the run's output. setup_logger works from the
 * inside out: it opens the rolling file, wraps it in a queued writer, builds the layers and
 * installs the pipeline, and only then emits the start-up event and connects the record bridge.
 * Events reach OutputLogLayer through the pipeline, on the thread that logs them. The writer is
 * shared by the file layer, the returned guard and finish_logging; whichever of the last two acts
 * first shuts it down.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd.h"
#include "base/fs.h"
#include "base/internal.h"
#include "base/stdout.h"
#include "base/utf8.h"
#include "home/home.h"
#include "logging/format.h"
#include "output/visible_text.h"

namespace tolvane::logging {
namespace fs = std::filesystem;
namespace {

base::Error subscriber_already_set() {
  return base::Error::make("SubscriberAlreadySet", "the process-wide logging pipeline was already set up");
}

// The process arguments as the kernel passed them (the program name first).
std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
  // Plain reads: a stream would set up the C++ locale, a large part of a
  // short run's start-up.
  std::string all;
  // If the file cannot be opened the list stays empty, and the start-up message ends right after
  // "invoked with ".
  if (const base::UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC)); fd.valid()) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both end the loop; what was read before is kept.
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::size_t start = 0;
  while (start < all.size()) {
    // Each argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments are kept,
    // and the last NUL adds no entry because start then equals the size.
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

void finish_logging_hook() { finish_logging(); }

}  // namespace

// Two steps each take off an extension: for a.b.c, stem() leaves a.b and replace_extension then
// turns .b into .log.
fs::path log_file_path(const fs::path& logs_dir, const fs::path& executable) {
  // stem() keeps a leading dot as part of the name, as wanted.
  std::string name = base::utf8_lossy(executable.filename().stem().string());
  fs::path path = logs_dir / name;
  path.replace_extension("log");
  return path;
}

std::string startup_message(const BuildInfo& info, const std::vector<std::string>& args) {
  std::string invoked;
  // Starts at 1 to leave out the program name: {"tolvane", "run", "-v"} gives "run -v ", trailing
  // space included.
  for (std::size_t i = 1; i < args.size(); ++i) {
    invoked += base::utf8_lossy(args[i]);
    invoked += ' ';
  }
  return fmt::format("{} (version = {}, platform = {}, classification = {}) invoked with {}", info.name,
                     info.version, info.host, info.classification.value_or("(unknown)"), invoked);
}

OutputLogLayer::OutputLogLayer(std::shared_ptr<output::Output> output)
    : output_(std::move(output)), pid_(static_cast<std::int64_t>(::getpid())) {}

void OutputLogLayer::on_event(const Event& event) {
  OutputLogText shown = output_log_text(event, now_micros());
  if (const output::JsonWriter* writer = output_->json_writer()) {
    output::write_output_message(
        *writer, output::OutputMessage{output::Log{output::LogMessage{
                     std::string(level_name(event.level)), std::move(shown.text), std::move(shown.time)}}});
    // The text and time were moved out of `shown` above, so this branch must not fall through to
    // the line built from them below.
    return;
  }
  const std::string line =
      fmt::format("[{}] [{}] {} - [{}] {}", shown.time, pid_, level_name(event.level), event.target, shown.text);
  output::ProgressDisplay* display = output_->progress_display();
  if (display->is_hidden()) {
    // One line, one write under the display's lock: lines written by
    // several threads at once never mix.
    // Events quote package and index data; the stream may be a terminal.
    if (auto st = display->write_locked(output::visible_text(line, output::LineBreaks::Keep) + "\n"); !st) {
      base::internal_error("failed writing output to stderr: " + st.error().message());
    }
    return;
  }
  if (auto st = display->println(line); !st) {
    base::internal_error("failed writing output to progress bars: " + st.error().message());
  }
}

base::Result<std::optional<LoggingGuard>> setup_logger(const LoggerSettings& settings, const BuildInfo& info,
                                                      std::shared_ptr<output::Output> output,
                                                      const LogFileLimits& limits) {
  const LevelFilter max_level = settings.max_level;
  const bool want_file = settings.to_file;
  const bool want_output = settings.to_output;

  // Errors of the file set-up are returned before the pipeline is installed, so they leave no
  // process-wide logging state behind.
  std::unique_ptr<RollingFile> file;
  if (want_file) {
    auto home = home::home_dir();
    if (!home) return base::fail(base::Error::transparent("Io", home.error()));
    const fs::path logs = home::Layout(std::move(*home)).logs();
    if (auto st = base::create_dir_all(logs); !st) return base::fail(base::Error::transparent("Io", st.error()));
    auto link = base::executable_link();
    if (!link) base::internal_error("Could not find the current executable.");
    const fs::path& executable = *link;
    if (!executable.has_filename()) base::internal_error("Could not find the name of the current executable.");
    const fs::path path = log_file_path(logs, executable);
    auto opened = RollingFile::create(path, limits.max_size, limits.max_files);
    if (!opened) {
      return base::fail(base::Error::make(
          "FileLoggerSetup",
          "Failed to set up file logger in " + base::display_path(path) + ": " + opened.error().message(),
          "path: \"" + base::display_path(path) + "\""));
    }
    file = std::move(*opened);
  }

  std::vector<std::unique_ptr<Layer>> layers;
  std::optional<LoggingGuard> guard;
  std::shared_ptr<QueuedLogWriter> writer;
  if (file) {
    writer = std::make_shared<QueuedLogWriter>(std::move(file));
    // The installed pipeline is never freed and its file layer keeps the writer alive, so it is
    // the guard's call to shutdown(), not the writer's destructor, that stops the writer.
    guard.emplace(writer);
    layers.push_back(std::make_unique<FileLogLayer>(writer));
  }
  // The file layer comes first, so an event is already handed to the writer when showing it here
  // fails and raises an internal error.
  if (want_output) layers.push_back(std::make_unique<OutputLogLayer>(std::move(output)));

  if (!install_pipeline(std::make_unique<Pipeline>(max_level, std::move(layers)))) {
    guard.reset();
    return base::fail(subscriber_already_set());
  }
  if (writer) {
    // Registered only once the install has succeeded: a refused second set-up must not replace the
    // writer that finish_logging has to shut down.
    set_active_writer(writer);
    // An internal error ends the process too; the log keeps its last lines.
    base::on_internal_error(&finish_logging_hook);
  }

  if (enabled(Level::Info)) {
    // The run is still single-threaded: its first line is written here, and
    // a run that logs nothing else never starts the writer thread.
    if (writer) writer->write_through(true);
    emit(Level::Info, LOG_TARGET, startup_message(info, process_arguments()));
    // Must be off again before other threads log: until a writer thread exists, each push would go
    // on writing and flushing on the caller's thread.
    if (writer) writer->write_through(false);
  }

  // Connected last: log_record drops its records until this point, so none of them gets ahead of
  // the start-up event.
  if (!connect_record_bridge()) {
    guard.reset();
    return base::fail(subscriber_already_set());
  }
  return guard;
}

}  // namespace tolvane::logging
