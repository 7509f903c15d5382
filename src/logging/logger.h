#pragma once

// Logging set-up for a run: the maximum level, the file output (a rotating
// file in home/logs written by one worker thread) and/or the output layer
// (log lines through the run's `Output`), then the start-up event.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/event.h"
#include "logging/pipeline.h"
#include "logging/queued_writer.h"
#include "logging/rolling_file.h"
#include "output/output.h"

namespace tolvane::logging {

inline constexpr std::string_view LOG_TARGET = "tolvane_common::logger";

// What the start-up event tells about the running build.
struct BuildInfo {
  std::string name;
  std::string version;
  std::string host;  // the target triple
  std::optional<std::string> classification;
};

// How a run logs; the entry point makes them of its command line.
struct LoggerSettings {
  // The most detailed level that is logged.
  LevelFilter max_level = LevelFilter::Info;
  // Lines go to the rotating file in home/logs, to the run's `Output`, or
  // to both.
  bool to_file = true;
  bool to_output = false;
};

// Limits of the log file; tests use small ones.
struct LogFileLimits {
  std::uint64_t max_size = LOG_FILE_MAX_SIZE;
  std::size_t max_files = LOG_FILE_COUNT;
};

// Builds and installs the process-wide pipeline (once per process) and
// writes the start-up event. Returns the guard of the log writer thread when
// the file output is chosen (keep it until the end of the run), nothing
// otherwise. Errors (variants): `SubscriberAlreadySet`; `FileLoggerSetup`
// ("Failed to set up file logger in <path>: <io error>"); `Io` (the home
// directory or the logs folder, shown as that error).
base::Result<std::optional<LoggingGuard>> setup_logger(const LoggerSettings& settings, const BuildInfo& info,
                                                      std::shared_ptr<output::Output> output,
                                                      const LogFileLimits& limits = {});

// home/logs/<executable file name without its extension>.log, for example
// tolvane and tolvane.bin both give tolvane.log, a.b.c gives a.log.
std::filesystem::path log_file_path(const std::filesystem::path& logs_dir, const std::filesystem::path& executable);

// Shows events through the run's `Output`: in text mode above the progress
// bars (or straight on standard error when the display is hidden), in the
// JSON modes as "log" messages.
class OutputLogLayer : public Layer {
 public:
  explicit OutputLogLayer(std::shared_ptr<output::Output> output);
  void on_event(const Event& event) override;

 private:
  std::shared_ptr<output::Output> output_;
  std::int64_t pid_;
};

// The start-up message: "<name> (version = <v>, platform = <host>,
// classification = <c or (unknown)>) invoked with <each argument and a space>".
std::string startup_message(const BuildInfo& info, const std::vector<std::string>& args);

}  // namespace tolvane::logging
