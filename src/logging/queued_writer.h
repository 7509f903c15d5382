#pragma once

// The file side of logging: logging threads hand whole lines to a bounded
// queue and never wait; one writer thread owns the sink and writes them in
// queue order. A line that finds the queue full is dropped and counted.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "logging/rolling_file.h"

namespace tolvane::logging {

inline constexpr std::size_t LOG_CHANNEL_CAPACITY = 128'000;
inline constexpr std::chrono::milliseconds SHUTDOWN_SEND_TIMEOUT{100};
inline constexpr std::chrono::milliseconds SHUTDOWN_ACK_TIMEOUT{1000};

//
// The writer thread starts with the first queued line: a run that logs only
// its start-up line (written synchronously, `write_through`) never starts
// one.
class QueuedLogWriter {
 public:
  // The writer thread is started by the first `push`; one that cannot be
  // started ends the run as an internal error.
  explicit QueuedLogWriter(std::unique_ptr<LineSink> sink, std::size_t capacity = LOG_CHANNEL_CAPACITY);
  // Shuts down (as `shutdown`) when that has not happened yet.
  ~QueuedLogWriter();
  QueuedLogWriter(const QueuedLogWriter&) = delete;
  QueuedLogWriter& operator=(const QueuedLogWriter&) = delete;

  // Queues one whole line; false when it was dropped (queue full or the
  // writer stopped). Never waits for the writer.
  bool push(std::string line);

  // While on, and only while no writer thread exists, a pushed line is
  // written and flushed by the pushing thread itself. For the start-up line,
  // written while the run is still single-threaded.
  void write_through(bool on);

  // Lines dropped so far.
  std::uint64_t dropped() const;

  // Queues the stop request behind the queued lines (waiting at most
  // `send_timeout` for room, else a message on standard error) and waits at
  // most `ack_timeout` for the writer to write and flush everything before
  // it. Only the first call does anything.
  void shutdown(std::chrono::milliseconds send_timeout = SHUTDOWN_SEND_TIMEOUT,
                std::chrono::milliseconds ack_timeout = SHUTDOWN_ACK_TIMEOUT);

 private:
  struct State;
  static void run(std::shared_ptr<State> state);
  void start_writer();
  // The parts of `shutdown`: without a writer thread; with one, which is
  // sent the stop request or, when parked, relieved of the rest
  // (`take_over`, under `lock`).
  void write_unstarted();
  void stop_writer(std::chrono::milliseconds send_timeout, std::chrono::milliseconds ack_timeout);
  void take_over(std::unique_lock<std::mutex> lock, std::chrono::milliseconds ack_timeout);

  // Guards `thread_`, `started_` and `stopped_`: the thread is started at
  // most once, and never after shutdown.
  std::mutex start_mutex_;
  std::atomic<bool> started_{false};
  bool stopped_ = false;

  // Shared with the writer thread, which may outlive this object when the
  // acknowledgement times out.
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::once_flag shutdown_once_;
};

// The handle of the log writer thread that `setup_logger` returns when the
// file output is chosen. Releasing it (reset or destruction) stops the
// writer after the lines queued before the release are written and flushed.
class LoggingGuard {
 public:
  explicit LoggingGuard(std::shared_ptr<QueuedLogWriter> writer) : writer_(std::move(writer)) {}
  LoggingGuard(LoggingGuard&&) noexcept = default;
  LoggingGuard& operator=(LoggingGuard&& other) noexcept {
    if (this != &other) {
      release();
      writer_ = std::move(other.writer_);
    }
    return *this;
  }
  LoggingGuard(const LoggingGuard&) = delete;
  LoggingGuard& operator=(const LoggingGuard&) = delete;
  ~LoggingGuard() { release(); }

  void release() {
    if (writer_) writer_->shutdown();
    writer_.reset();
  }

 private:
  std::shared_ptr<QueuedLogWriter> writer_;
};

}  // namespace tolvane::logging
