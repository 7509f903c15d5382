#include "logging/queued_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <system_error>

#include "base/fd.h"
#include "base/internal.h"
#include "base/interrupt.h"

namespace tolvane::logging {

struct QueuedLogWriter::State {
  explicit State(std::unique_ptr<LineSink> s, std::size_t cap) : sink(std::move(s)), capacity(cap) {}

  std::unique_ptr<LineSink> sink;  // touched by the writer thread only
  const std::size_t capacity;

  std::mutex mutex;
  std::condition_variable has_entries;  // writer waits for work
  std::condition_variable has_room;     // shutdown waits for room
  std::condition_variable acknowledged; // shutdown waits for the writer's end
  // An absent entry is the stop request.
  std::deque<std::optional<std::string>> queue;
  bool writer_waiting = false;
  bool room_wanted = false;
  bool stop_queued = false;
  bool writer_done = false;
  // The releasing thread took the sink over from the parked writer.
  bool taken_over = false;
  // Lines go straight to the sink (no writer thread exists yet).
  bool write_through = false;
  std::uint64_t dropped = 0;
};

namespace {

void final_flush(LineSink& sink) {
  if (auto st = sink.flush(); !st) {
    (void)base::write_all(STDERR_FILENO, "Failed to flush. Error: " + st.error().message() + "\n");
  }
}

// Writes the lines of `rest` (skipping stop requests) and flushes; the lines
// still unwritten when `deadline` passes are cut off, and their number is
// returned.
std::uint64_t write_rest(LineSink& sink, const std::deque<std::optional<std::string>>& rest,
                         std::chrono::steady_clock::time_point deadline) {
  std::uint64_t cut = 0;
  for (const auto& line : rest) {
    if (!line) continue;
    if (cut > 0 || std::chrono::steady_clock::now() >= deadline) {
      ++cut;
      continue;
    }
    (void)sink.write(*line);
  }
  final_flush(sink);
  return cut;
}

}  // namespace

QueuedLogWriter::QueuedLogWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : state_(std::make_shared<State>(std::move(sink), capacity)) {}

void QueuedLogWriter::start_writer() {
  if (started_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(start_mutex_);
  if (started_.load(std::memory_order_relaxed) || stopped_) return;
  try {
    const base::RequestsHeldByNewThreads held;
    thread_ = std::thread(&QueuedLogWriter::run, state_);
  } catch (const std::system_error& e) {
    // The internal error's hook shuts this writer down: not under the lock.
    lock.unlock();
    base::internal_error(std::string("failed to start the logging worker thread: ") + e.what());
  }
  started_.store(true, std::memory_order_release);
}

void QueuedLogWriter::write_through(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->write_through = on;
}

QueuedLogWriter::~QueuedLogWriter() { shutdown(); }

bool QueuedLogWriter::push(std::string line) {
  std::unique_lock lock(state_->mutex);
  if (state_->stop_queued || state_->writer_done || state_->queue.size() >= state_->capacity) {
    ++state_->dropped;
    return false;
  }
  if (state_->write_through && !started_.load(std::memory_order_acquire)) {
    // A failed write loses this line only, as on the writer thread.
    if (state_->sink->write(line)) (void)state_->sink->flush();
    return true;
  }
  state_->queue.emplace_back(std::move(line));
  const bool wake = state_->writer_waiting;
  lock.unlock();
  if (wake) state_->has_entries.notify_one();
  start_writer();
  return true;
}

std::uint64_t QueuedLogWriter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

void QueuedLogWriter::run(std::shared_ptr<State> state) {
  pthread_setname_np(pthread_self(), "tolvane-log");
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty()) {
      // Lines reach the file soon after a burst ends.
      lock.unlock();
      (void)state->sink->flush();
      lock.lock();
      state->writer_waiting = true;
      state->has_entries.wait(lock, [&] { return !state->queue.empty() || state->taken_over; });
      state->writer_waiting = false;
      if (state->taken_over) return;  // the sink is no longer ours
    }
    std::optional<std::string> entry = std::move(state->queue.front());
    state->queue.pop_front();
    if (state->room_wanted) state->has_room.notify_all();
    if (!entry) break;
    lock.unlock();
    // A failed write loses this line only.
    (void)state->sink->write(*entry);
    lock.lock();
  }
  lock.unlock();
  final_flush(*state->sink);
  lock.lock();
  state->writer_done = true;
  lock.unlock();
  state->acknowledged.notify_all();
}

void QueuedLogWriter::shutdown(std::chrono::milliseconds send_timeout, std::chrono::milliseconds ack_timeout) {
  std::call_once(shutdown_once_, [&] {
    bool started = false;
    {
      // After this no writer thread starts.
      std::lock_guard start_lock(start_mutex_);
      stopped_ = true;
      started = started_.load(std::memory_order_relaxed);
    }
    if (started) {
      stop_writer(send_timeout, ack_timeout);
    } else {
      write_unstarted();
    }
  });
}

void QueuedLogWriter::write_unstarted() {
  // No writer thread was ever needed: what was queued meanwhile (by a push
  // that lost the race with this shutdown) is written here.
  std::deque<std::optional<std::string>> rest;
  {
    std::lock_guard lock(state_->mutex);
    state_->writer_done = true;
    rest.swap(state_->queue);
  }
  (void)write_rest(*state_->sink, rest, std::chrono::steady_clock::time_point::max());
}

void QueuedLogWriter::stop_writer(std::chrono::milliseconds send_timeout, std::chrono::milliseconds ack_timeout) {
  std::unique_lock lock(state_->mutex);
  if (state_->writer_done) {
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return;
  }
  state_->room_wanted = true;
  const bool room =
      state_->has_room.wait_for(lock, send_timeout, [&] { return state_->queue.size() < state_->capacity; });
  if (!room) {
    lock.unlock();
    // Standard error, not standard output: in the JSON modes standard
    // output carries the message stream.
    (void)base::write_all(STDERR_FILENO, "Failed to send shutdown signal to logging worker. Error: Timeout(..)\n");
    thread_.detach();
    return;
  }
  if (state_->writer_waiting) {
    take_over(std::move(lock), ack_timeout);
    return;
  }
  // The writer is busy (the lock is held since it was seen not waiting), so
  // it finds the stop request without being woken.
  state_->queue.emplace_back(std::nullopt);
  state_->stop_queued = true;
  const bool done = state_->acknowledged.wait_for(lock, ack_timeout, [&] { return state_->writer_done; });
  lock.unlock();
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void QueuedLogWriter::take_over(std::unique_lock<std::mutex> lock, std::chrono::milliseconds ack_timeout) {
  // The writer is parked and holds nothing of the sink: write what is
  // queued here rather than wait for it to be scheduled (at the end of
  // every run, on a busy machine, that wait is most of the cost).
  state_->taken_over = true;
  state_->writer_done = true;
  std::deque<std::optional<std::string>> rest;
  rest.swap(state_->queue);
  lock.unlock();
  state_->has_entries.notify_one();
  thread_.detach();
  // The same bound as waiting for the writer: a backlog that takes longer
  // than the acknowledgement timeout is cut off, not written to the end.
  const std::uint64_t cut = write_rest(*state_->sink, rest, std::chrono::steady_clock::now() + ack_timeout);
  if (cut > 0) {
    lock.lock();
    state_->dropped += cut;
  }
}

}  // namespace tolvane::logging
