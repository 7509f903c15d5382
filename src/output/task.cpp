/*
 * Carries a task from start to end on one of two outputs: a progress bar redrawn by a background
 * thread, or JSON messages that carry the task. begin_task picks the output by whether there is a
 * progress display; later updates look at the output again and either write a message or change
 * the bar. The handle owns the ticker thread and shares the bar with it, so the thread is stopped
 * before the bar's last drawing. finished_ marks a handle that has nothing left to draw when it is
 * destroyed.
 */
#include "output/task.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/internal.h"
#include "base/interrupt.h"

namespace tolvane::output {

// The steady tick of a text-mode bar: a redraw every 100 ms until stopped.
class Ticker {
 public:
  explicit Ticker(std::shared_ptr<ProgressBar> bar) : bar_(std::move(bar)) {
    try {
      const base::RequestsHeldByNewThreads held;
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      base::internal_error(std::string("Failed to start the progress ticker thread: ") + e.what());
    }
  }
  // The thread holds this object's address, so a ticker must stay where it is; a moved TaskHandle
  // passes on only the pointer to it.
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() { stop(); }

  // May be called again: the second call finds no joinable thread. Once it returns, no tick is
  // running or will follow.
  void stop() {
    {
      // Setting the flag under the mutex keeps the thread from missing the wake-up between its
      // check of the flag and its sleep.
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    // wait_for gives false when the interval ran out with no stop, so the first redraw comes one
    // interval after the start.
    while (!cv_.wait_for(lock, TASK_TICK_INTERVAL, [this] { return stopped_; })) {
      // Drawing happens unlocked, so stop() can set the flag meanwhile; its join still waits for
      // that draw to end.
      lock.unlock();
      bar_->tick();
      lock.lock();
    }
  }

  std::shared_ptr<ProgressBar> bar_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

std::string new_task_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what it has.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::internal_error("Failed to get random bytes for a task id: " + base::Error::io(errno).message());
    }
    got += static_cast<std::size_t>(n);
  }
  // The UUID's version and variant bits replace random ones: 0xAB in byte 6 becomes 0x4B, and 0xFF
  // in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id.push_back(HEX[b >> 4]);
    id.push_back(HEX[b & 0xF]);
  }
  return id;
}

BarStyle task_progress_style(std::string_view filled, std::string_view empty) {
  return BarStyle{std::string(filled), std::string(empty)};
}

TaskHandle::TaskHandle(Task task, BarStyle success_style, std::shared_ptr<Output> output,
                       std::shared_ptr<ProgressBar> bar)
    : task_(std::move(task)),
      success_style_(std::move(success_style)),
      output_(std::move(output)),
      bar_(std::move(bar)) {}

TaskHandle::TaskHandle(TaskHandle&& other) noexcept
    : task_(std::move(other.task_)),
      success_style_(std::move(other.success_style_)),
      output_(std::move(other.output_)),
      bar_(std::move(other.bar_)),
      ticker_(std::move(other.ticker_)),
      finished_(other.finished_) {
  // The emptied handle counts as finished, so its destructor leaves the bar to the new owner.
  other.finished_ = true;
}

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    // The task held until now is ended first, while its ticker and bar are still reachable.
    release();
    task_ = std::move(other.task_);
    success_style_ = std::move(other.success_style_);
    output_ = std::move(other.output_);
    bar_ = std::move(other.bar_);
    ticker_ = std::move(other.ticker_);
    finished_ = other.finished_;
    other.finished_ = true;
  }
  return *this;
}

TaskHandle::~TaskHandle() { release(); }

void TaskHandle::stop_ticker() {
  if (ticker_) {
    ticker_->stop();
    ticker_.reset();
  }
}

void TaskHandle::release() {
  // The ticker goes first, so no tick can redraw the bar after it is abandoned.
  stop_ticker();
  // An unfinished bar keeps its place, drawn full with its running colours.
  if (!finished_ && bar_ && output_ && !output_->is_json()) bar_->abandon();
  finished_ = true;
}

TaskHandle begin_task(const std::shared_ptr<Output>& output, std::string_view name, std::string_view description) {
  Task task{new_task_id(), std::string(description), std::string(name), std::nullopt};
  auto bar = std::make_shared<ProgressBar>(TASK_BAR_LENGTH, std::string(description), "Starting",
                                           task_progress_style("cyan", "blue"));
  std::unique_ptr<Ticker> ticker;
  // No display means a JSON mode: the bar is still created, so bar() stays valid, but nothing
  // shows or ticks it.
  if (ProgressDisplay* display = output->progress_display()) {
    display->add(bar);
    ticker = std::make_unique<Ticker>(bar);
  } else {
    write_output_message(*output->json_writer(), OutputMessage{TaskBegin{task}});
  }
  TaskHandle handle(std::move(task), task_progress_style("green", "green"), output, std::move(bar));
  handle.ticker_ = std::move(ticker);
  return handle;
}

void update_task(TaskHandle& handle, const Progress& progress) {
  const Output& output = *handle.output();
  if (const JsonWriter* writer = output.json_writer()) {
    write_output_message(*writer, OutputMessage{TaskProgress{handle.task(), progress}});
    return;
  }
  // Only these two members show in text mode.
  if (progress.progress_percentage || progress.description) {
    handle.bar().update(progress.progress_percentage, progress.description);
  }
}

void finish_task(TaskHandle& handle, const StyledText& message, std::optional<TypedPayload> payload) {
  // Set before either branch, so the destructor will not abandon a bar that was finished here.
  handle.finished_ = true;
  const Output& output = *handle.output();
  if (const JsonWriter* writer = output.json_writer()) {
    // An empty message is left out of the record rather than sent as an empty string. The payload
    // is used only here; text mode drops it.
    TaskEnd end{handle.task(),
                message.bytes().empty() ? std::nullopt : std::optional<std::string>(message.bytes()),
                TaskResult::Success,
                std::nullopt,
                std::move(payload)};
    write_output_message(*writer, OutputMessage{std::move(end)});
    return;
  }
  // With the thread joined, no tick can come between the change of colours and the final message.
  handle.stop_ticker();
  handle.bar().set_style(handle.success_style_);
  handle.bar().finish_with_message(message);
}

void set_task_progress(TaskHandle& handle, std::uint32_t percent, const StyledText& text) {
  if (handle.output()->is_json()) {
    Progress progress;
    progress.progress_percentage = percent;
    progress.description = text.bytes();
    update_task(handle, progress);
    return;
  }
  // The styled text goes straight to the bar, because a Progress record would carry its colour
  // codes as plain text.
  handle.bar().update(percent, text);
}

// Shows 100 % but does not finish the task: the ticker runs on until the task is finished or
// released.
void set_task_progress_complete(TaskHandle& handle) {
  Progress progress;
  progress.progress_percentage = 100;
  update_task(handle, progress);
}

// Text mode leaves the description as the bar's last message; the JSON modes send no message,
// since the record already holds the task.
void complete_task(TaskHandle& handle) {
  if (handle.output()->is_json()) {
    finish_task(handle, "");
  } else {
    const std::string description = handle.task().description;
    finish_task(handle, description);
  }
}

void TaskHandle::println(const StyledText& text) { println_above_progress(*output_, bar_.get(), text); }
void TaskHandle::set_progress(std::uint32_t percent) {
  Progress progress;
  progress.progress_percentage = percent;
  update_task(*this, progress);
}
void TaskHandle::set_progress_with_message(std::uint32_t percent, const StyledText& text) {
  set_task_progress(*this, percent, text);
}
void TaskHandle::finish() { complete_task(*this); }
void TaskHandle::finish_with_message(const StyledText& text) { finish_task(*this, text); }

// Adds the given share of the range to its start, rounding down: 50 % of 20..60 gives 20 + 40 *
// 0.5 = 40, and 33 % of 0..10 gives 3.
std::uint32_t ScaledProgressReporter::scale(std::uint32_t start, std::uint32_t end, std::uint32_t percent) {
  const std::uint32_t d = end - start;
  const float q = static_cast<float>(percent) / 100.0f;
  const float x = static_cast<float>(d) * q;
  std::uint32_t n;
  if (std::isnan(x) || x < 0.0f) {
    n = 0;
  } else if (x > 4294967040.0f) {
    n = 4294967295u;
  } else {
    n = static_cast<std::uint32_t>(x);
  }
  // A percentage far above 100 saturates instead of wrapping around.
  return n > 4294967295u - start ? 4294967295u : start + n;
}

}  // namespace tolvane::output
