#pragma once

// The process-wide logging pipeline: the maximum-level filter and its layers,
// installed once and kept for the rest of the process.

#include <cstdint>
#include <memory>
#include <vector>

#include "logging/event.h"
#include "logging/queued_writer.h"

namespace tolvane::logging {

class Pipeline {
 public:
  Pipeline(LevelFilter max_level, std::vector<std::unique_ptr<Layer>> layers)
      : max_level_(max_level), layers_(std::move(layers)) {}

  LevelFilter max_level() const { return max_level_; }
  bool passes(Level level) const { return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(max_level_); }
  // Hands the event to every layer in order when it passes the filter.
  void dispatch(const Event& event) const;

 private:
  LevelFilter max_level_;
  std::vector<std::unique_ptr<Layer>> layers_;
};

// Installs the pipeline for the whole process; false (and the pipeline
// untouched) when one is installed already.
bool install_pipeline(std::unique_ptr<Pipeline> pipeline);

// Connects the bridge of `log_record`; false when it is connected already.
bool connect_record_bridge();

// The file output layer: one line per event into the queued writer.
class FileLogLayer : public Layer {
 public:
  explicit FileLogLayer(std::shared_ptr<QueuedLogWriter> writer);
  void on_event(const Event& event) override;

 private:
  std::shared_ptr<QueuedLogWriter> writer_;
  std::int64_t pid_;
};

// Registers the writer released by `finish_logging`.
void set_active_writer(std::shared_ptr<QueuedLogWriter> writer);

// Finishes the run's logging from wherever the process ends itself (the
// launcher's exits, internal errors): the file writer, when there is one,
// writes and flushes what is queued and stops, as releasing the
// `LoggingGuard` does. Later calls and the guard's own release do nothing.
void finish_logging();

}  // namespace tolvane::logging
