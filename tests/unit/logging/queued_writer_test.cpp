#include "logging/queued_writer.h"

#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tolvane::logging {
namespace {

// Records lines; can hold the writer thread inside a write.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  int flushes = 0;
  bool blocked = false;
  bool writer_inside = false;
  bool fail_flush = false;
  std::string fail_line;  // a write of exactly this fails

  void block() {
    std::lock_guard lock(mutex);
    blocked = true;
  }
  void unblock() {
    {
      std::lock_guard lock(mutex);
      blocked = false;
    }
    changed.notify_all();
  }
  void wait_until_inside() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return writer_inside; });
  }
};

class RecordingSink : public LineSink {
 public:
  explicit RecordingSink(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  base::Status write(std::string_view bytes) override {
    std::unique_lock lock(r_->mutex);
    r_->writer_inside = true;
    r_->changed.notify_all();
    r_->changed.wait(lock, [&] { return !r_->blocked; });
    if (bytes == r_->fail_line) return base::fail(base::Error::io(EIO));
    r_->lines.emplace_back(bytes);
    r_->changed.notify_all();
    return {};
  }
  base::Status flush() override {
    std::lock_guard lock(r_->mutex);
    ++r_->flushes;
    if (r_->fail_flush) return base::fail(base::Error::io(ENOSPC));
    return {};
  }

 private:
  std::shared_ptr<Recorder> r_;
};

std::vector<pid_t> threads_named(const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) found.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return found;
}

// The writer thread that started since `before` was taken (it names
// itself once it runs); -1 when none did within 10 seconds.
pid_t new_writer_thread(const std::vector<pid_t>& before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (pid_t t : threads_named("tolvane-log")) {
      if (std::find(before.begin(), before.end(), t) == before.end()) return t;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

// Whether the writer thread `tid` came to wait for lines within 10 seconds:
// `done` (it wrote and flushed what was queued) holds and it blocks in the
// kernel, in a futex wait (its condition variable).
bool parked(pid_t tid, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    call >> number;
    if (done() && number == SYS_futex) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(QueuedLogWriter, ReleaseWritesEveryLineQueuedBeforeIt) {
  auto rec = std::make_shared<Recorder>();
  auto writer = std::make_shared<QueuedLogWriter>(std::make_unique<RecordingSink>(rec));
  {
    LoggingGuard guard(writer);
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(writer->push("line " + std::to_string(i) + "\n"));
  }
  ASSERT_EQ(rec->lines.size(), 20000u);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(rec->lines[i], "line " + std::to_string(i) + "\n");
  EXPECT_GE(rec->flushes, 1);
  // After the release lines are dropped like those of a full queue.
  EXPECT_FALSE(writer->push("late\n"));
  EXPECT_EQ(writer->dropped(), 1u);
}

TEST(QueuedLogWriter, ReleaseAfterTheWriterWentIdleKeepsEveryLine) {
  for (int round = 0; round < 20; ++round) {
    const std::vector<pid_t> before = threads_named("tolvane-log");
    auto rec = std::make_shared<Recorder>();
    auto writer = std::make_shared<QueuedLogWriter>(std::make_unique<RecordingSink>(rec));
    LoggingGuard guard(writer);
    ASSERT_TRUE(writer->push("first\n"));
    const pid_t tid = new_writer_thread(before);
    ASSERT_GT(tid, 0);
    ASSERT_TRUE(parked(tid, [&] {
      std::lock_guard lock(rec->mutex);
      return rec->lines.size() == 1 && rec->flushes >= 1;
    }));
    ASSERT_TRUE(writer->push("second\n"));
    ASSERT_TRUE(writer->push("third\n"));
    const int flushes_before = [&] {
      std::lock_guard lock(rec->mutex);
      return rec->flushes;
    }();
    guard.release();
    std::lock_guard lock(rec->mutex);
    EXPECT_EQ(rec->lines, (std::vector<std::string>{"first\n", "second\n", "third\n"}));
    EXPECT_GT(rec->flushes, flushes_before);
  }
}

TEST(QueuedLogWriter, FailuresLoseOnlyTheirLineAndOnlyTheLastFlushIsReported) {
  auto rec = std::make_shared<Recorder>();
  rec->fail_flush = true;
  rec->fail_line = "bad\n";
  QueuedLogWriter writer(std::make_unique<RecordingSink>(rec));
  testing::internal::CaptureStderr();
  for (const char* line : {"a\n", "bad\n", "b\n"}) ASSERT_TRUE(writer.push(line));
  writer.shutdown();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to flush. Error: No space left on device (os error 28)\n");
  std::lock_guard lock(rec->mutex);
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"a\n", "b\n"}));
}

TEST(QueuedLogWriter, FullQueueDropsNewLinesWithoutWaiting) {
  auto rec = std::make_shared<Recorder>();
  rec->block();
  QueuedLogWriter writer(std::make_unique<RecordingSink>(rec), 3);
  ASSERT_TRUE(writer.push("held\n"));
  rec->wait_until_inside();  // the writer has taken "held" and is stuck in the write
  EXPECT_TRUE(writer.push("a\n"));
  EXPECT_TRUE(writer.push("b\n"));
  EXPECT_TRUE(writer.push("c\n"));
  EXPECT_FALSE(writer.push("dropped\n"));
  EXPECT_FALSE(writer.push("dropped too\n"));
  EXPECT_EQ(writer.dropped(), 2u);
  rec->unblock();
  writer.shutdown();
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"held\n", "a\n", "b\n", "c\n"}));
}

TEST(QueuedLogWriter, ShutdownGivesUpWhenTheQueueStaysFull) {
  auto rec = std::make_shared<Recorder>();
  rec->block();
  auto writer = std::make_unique<QueuedLogWriter>(std::make_unique<RecordingSink>(rec), 1);
  ASSERT_TRUE(writer->push("held\n"));
  rec->wait_until_inside();
  ASSERT_TRUE(writer->push("waiting\n"));
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  writer->shutdown(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to send shutdown signal to logging worker. Error: Timeout(..)\n");
  EXPECT_LT(waited, std::chrono::seconds(1));
  writer->shutdown();  // only the first call acts
  writer.reset();
  rec->unblock();  // the detached writer can finish
}

TEST(QueuedLogWriter, ShutdownWaitsAtMostForTheAcknowledgement) {
  auto rec = std::make_shared<Recorder>();
  rec->block();
  QueuedLogWriter writer(std::make_unique<RecordingSink>(rec), 10);
  ASSERT_TRUE(writer.push("held\n"));
  rec->wait_until_inside();
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  writer.shutdown(std::chrono::milliseconds(50), std::chrono::milliseconds(100));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  rec->unblock();
}

// Holds one thread inside a signal handler, so it stays parked.
sem_t g_entered;
sem_t g_release;
void freeze_handler(int) {
  sem_post(&g_entered);
  while (sem_wait(&g_release) != 0) {
  }
}

// The start-up line is written on the pushing thread; a writer thread
// appears with the first queued line only, and a release without one still
// writes and flushes everything.
TEST(QueuedLogWriter, WriterThreadStartsWithTheFirstQueuedLine) {
  const std::vector<pid_t> before = threads_named("tolvane-log");
  auto new_threads = [&] {
    std::size_t n = 0;
    for (pid_t t : threads_named("tolvane-log")) n += std::find(before.begin(), before.end(), t) == before.end();
    return n;
  };
  {
    auto rec = std::make_shared<Recorder>();
    QueuedLogWriter writer(std::make_unique<RecordingSink>(rec));
    writer.write_through(true);
    ASSERT_TRUE(writer.push("start\n"));
    writer.write_through(false);
    EXPECT_EQ(rec->lines, std::vector<std::string>{"start\n"});
    EXPECT_EQ(rec->flushes, 1);
    EXPECT_EQ(new_threads(), 0u);
    testing::internal::CaptureStderr();
    writer.shutdown();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rec->flushes, 2);
    EXPECT_FALSE(writer.push("late\n"));
  }
  {
    auto rec = std::make_shared<Recorder>();
    QueuedLogWriter writer(std::make_unique<RecordingSink>(rec));
    writer.write_through(true);
    ASSERT_TRUE(writer.push("start\n"));
    writer.write_through(false);
    ASSERT_TRUE(writer.push("next\n"));
    // The thread names itself once it runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (new_threads() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(new_threads(), 1u);
    writer.shutdown();
    EXPECT_EQ(rec->lines, (std::vector<std::string>{"start\n", "next\n"}));
  }
}

class SlowSink : public LineSink {
 public:
  explicit SlowSink(std::shared_ptr<std::atomic<int>> written) : written_(std::move(written)) {}
  base::Status write(std::string_view) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++*written_;
    return {};
  }
  base::Status flush() override { return {}; }

 private:
  std::shared_ptr<std::atomic<int>> written_;
};

TEST(QueuedLogWriter, TakeOverOfABacklogKeepsTheAcknowledgementBound) {
  sem_init(&g_entered, 0, 0);
  sem_init(&g_release, 0, 0);
  struct sigaction action {};
  action.sa_handler = freeze_handler;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);

  // Writers of earlier tests may still be around under the same name.
  const std::vector<pid_t> before = threads_named("tolvane-log");
  auto written = std::make_shared<std::atomic<int>>(0);
  auto writer = std::make_shared<QueuedLogWriter>(std::make_unique<SlowSink>(written));
  ASSERT_TRUE(writer->push("first\n"));
  const pid_t tid = new_writer_thread(before);
  ASSERT_GT(tid, 0);
  // SlowSink's flush does nothing: once the line is written, what is left
  // is the wait.
  ASSERT_TRUE(parked(tid, [&] { return *written == 1; }));
  ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1), 0);
  while (sem_wait(&g_entered) != 0) {
  }
  // The parked writer cannot wake: the release takes the backlog over.
  constexpr int BACKLOG = 3000;  // about 3 s at 1 ms a line
  for (int i = 0; i < BACKLOG; ++i) ASSERT_TRUE(writer->push("line\n"));
  writer->shutdown(std::chrono::milliseconds(100), std::chrono::milliseconds(200));
  sem_post(&g_release);
  // Cut off at the bound: the written lines took at least as long, the
  // rest counts as dropped. A release that waited for the frozen writer
  // would have written nothing and dropped nothing.
  EXPECT_GT(*written, 1);
  EXPECT_LT(*written, BACKLOG + 1);
  EXPECT_EQ(writer->dropped(), static_cast<std::uint64_t>(BACKLOG + 1 - *written));
}

}  // namespace
}  // namespace tolvane::logging
