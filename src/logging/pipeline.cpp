/*
 * Holds the process-wide logging state and carries events to the layers. emit_message and
 * log_record both build a field list and end in detail::dispatch, which drops the event while no
 * pipeline is installed. The pipeline filters by level and calls its layers in turn on the logging
 * thread; the file layer renders a line and pushes it to the queued writer.
 */
#include "logging/pipeline.h"

#include <unistd.h>

#include <mutex>

#include "logging/format.h"

namespace tolvane::logging {
namespace detail {
std::atomic<std::uint8_t> g_max_level{0};
}  // namespace detail

namespace {
// Installed once and never freed: threads may log until the process ends.
std::atomic<const Pipeline*> g_pipeline{nullptr};
std::atomic<bool> g_bridge_connected{false};

std::mutex g_active_mutex;
std::shared_ptr<QueuedLogWriter> g_active_writer;
}  // namespace

void Pipeline::dispatch(const Event& event) const {
  // emit_message does not check the level itself, so this test also covers events that come that
  // way.
  if (!passes(event.level)) return;
  for (const auto& layer : layers_) layer->on_event(event);
}

bool install_pipeline(std::unique_ptr<Pipeline> pipeline) {
  const Pipeline* expected = nullptr;
  // The exchange also publishes the finished pipeline to threads that load the pointer with
  // acquire. On failure the unique_ptr frees the refused one.
  if (!g_pipeline.compare_exchange_strong(expected, pipeline.get())) return false;
  detail::g_max_level.store(static_cast<std::uint8_t>(pipeline->max_level()), std::memory_order_relaxed);
  (void)pipeline.release();
  return true;
}

// exchange returns the earlier value: false on the first call, which makes the result true, and
// true on later ones.
bool connect_record_bridge() { return !g_bridge_connected.exchange(true); }

void detail::dispatch(const Event& event) {
  if (const Pipeline* p = g_pipeline.load(std::memory_order_acquire)) p->dispatch(event);
}

void detail::emit_message(Level level, std::string_view target, std::string message,
                          std::initializer_list<Field> fields) {
  std::vector<Field> all;
  all.reserve(fields.size() + 1);
  all.emplace_back("message", Display{std::move(message)});
  all.insert(all.end(), fields.begin(), fields.end());
  dispatch(Event{level, target, all});
}

void log_record(const Record& record) {
  if (!g_bridge_connected.load(std::memory_order_relaxed) || !enabled(record.level)) return;
  std::vector<Field> fields;
  fields.emplace_back("message", Display{record.message});
  if (!record.target.empty()) fields.emplace_back("log.target", record.target);
  if (!record.module_path.empty()) fields.emplace_back("log.module_path", record.module_path);
  if (!record.file.empty()) fields.emplace_back("log.file", record.file);
  if (record.line != 0) fields.emplace_back("log.line", static_cast<std::uint64_t>(record.line));
  detail::dispatch(Event{record.level, "log", fields});
}

FileLogLayer::FileLogLayer(std::shared_ptr<QueuedLogWriter> writer)
    : writer_(std::move(writer)), pid_(static_cast<std::int64_t>(::getpid())) {}

void FileLogLayer::on_event(const Event& event) {
  // Built in a per-thread buffer; the queue gets the one copy.
  thread_local std::string line;
  line.clear();
  append_file_line(line, event, now_micros(), pid_);
  // Passed as a copy, not moved, so the buffer keeps its capacity for the thread's next event.
  writer_->push(line);
}

void set_active_writer(std::shared_ptr<QueuedLogWriter> writer) {
  std::lock_guard lock(g_active_mutex);
  g_active_writer = std::move(writer);
}

void finish_logging() {
  std::shared_ptr<QueuedLogWriter> writer;
  {
    std::lock_guard lock(g_active_mutex);
    // Copied so that shutdown, which may wait for the writer thread, runs without the lock held.
    writer = g_active_writer;
  }
  if (writer) writer->shutdown();
}

}  // namespace tolvane::logging
