#pragma once

// Tasks of the output handle: a progress bar in text mode, "task_begin",
// "task_progress" and "task_end" messages in the JSON modes. Package
// operations report through `ProgressReporter` without knowing about tasks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "output/json_protocol.h"
#include "output/output.h"
#include "output/progress.h"
#include "output/styled_text.h"

namespace tolvane::output {

inline constexpr std::uint64_t TASK_BAR_LENGTH = 100;
inline constexpr std::chrono::milliseconds TASK_TICK_INTERVAL{100};

// Texts are styled texts: a plain text converts to shown text, and the
// program's own colours (a verb line's) travel apart from it to the display.
class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual void println(const StyledText& text) = 0;
  virtual void set_progress(std::uint32_t percent) = 0;
  virtual void set_progress_with_message(std::uint32_t percent, const StyledText& text) = 0;
  virtual void finish() = 0;
  virtual void finish_with_message(const StyledText& text) = 0;
};

class Ticker;

// A running task. Owned by the command that started it; discarding it
// unfinished draws its bar one last time at 100 (text mode) and writes
// nothing (JSON modes).
class TaskHandle : public ProgressReporter {
 public:
  TaskHandle(TaskHandle&&) noexcept;
  TaskHandle& operator=(TaskHandle&&) noexcept;
  ~TaskHandle() override;

  const Task& task() const { return task_; }
  const std::shared_ptr<Output>& output() const { return output_; }
  ProgressBar& bar() const { return *bar_; }

  void println(const StyledText& text) override;
  void set_progress(std::uint32_t percent) override;
  void set_progress_with_message(std::uint32_t percent, const StyledText& text) override;
  void finish() override;
  void finish_with_message(const StyledText& text) override;

 private:
  friend TaskHandle begin_task(const std::shared_ptr<Output>&, std::string_view, std::string_view);
  friend void finish_task(TaskHandle&, const StyledText&, std::optional<TypedPayload>);
  TaskHandle(Task task, BarStyle success_style, std::shared_ptr<Output> output, std::shared_ptr<ProgressBar> bar);
  void stop_ticker();
  void release();

  Task task_;
  BarStyle success_style_;
  std::shared_ptr<Output> output_;
  std::shared_ptr<ProgressBar> bar_;
  std::unique_ptr<Ticker> ticker_;
  bool finished_ = false;
};

// Starts a task: a bar at the bottom of the display ticked every 100 ms (text
// mode) or a "task_begin" message (JSON modes).
TaskHandle begin_task(const std::shared_ptr<Output>& output, std::string_view name, std::string_view description);
// A progress record's description is shown text. Styled texts reach the JSON
// modes as their bytes, colour codes included.
void update_task(TaskHandle& handle, const Progress& progress);
void finish_task(TaskHandle& handle, const StyledText& message, std::optional<TypedPayload> payload = std::nullopt);
void set_task_progress(TaskHandle& handle, std::uint32_t percent, const StyledText& text);
void set_task_progress_complete(TaskHandle& handle);
void complete_task(TaskHandle& handle);

// The bar style with the two colour names.
BarStyle task_progress_style(std::string_view filled, std::string_view empty);

// 32 lowercase hexadecimal digits of a random version-4 UUID.
std::string new_task_id();

// Maps 0..100 % into start..end of the inner reporter's range.
class ScaledProgressReporter : public ProgressReporter {
 public:
  ScaledProgressReporter(ProgressReporter& inner, std::uint32_t start, std::uint32_t end)
      : inner_(inner), start_(start), end_(end) {}

  static std::uint32_t scale(std::uint32_t start, std::uint32_t end, std::uint32_t percent);

  void println(const StyledText& text) override { inner_.println(text); }
  void set_progress(std::uint32_t percent) override { inner_.set_progress(scale(start_, end_, percent)); }
  void set_progress_with_message(std::uint32_t percent, const StyledText& text) override {
    inner_.set_progress_with_message(scale(start_, end_, percent), text);
  }
  void finish() override { inner_.finish(); }
  void finish_with_message(const StyledText& text) override { inner_.finish_with_message(text); }

 private:
  ProgressReporter& inner_;
  std::uint32_t start_;
  std::uint32_t end_;
};

}  // namespace tolvane::output
