/*
 * Covers progress reporting from the arithmetic up to a live bar. A scaled reporter maps a step's
 * 0 to 100 percent onto a slice of a larger range and passes the result to an inner reporter,
 * which is first a recorder and later a real task handle. The fixture further down gives those
 * handles a text output, so the tests can read position and message from the bar after each call.
 */
#include "output/task.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

namespace tolvane::output {
namespace {

TEST(ScaledProgressReporter, FloatArithmetic) {
  struct Case {
    std::uint32_t start, end, p, expected;
  };
  // The result is cut, not rounded: 7 percent of 0 to 70 is 4.9 and gives 4, and 99 percent of 80
  // to 90 is 89.9 and gives 89. Input above 100 is not clamped, so 200 gives 140.
  const Case cases[] = {
      {0, 70, 0, 0},    {0, 70, 50, 35},  {0, 70, 7, 4},  {0, 70, 10, 7},   {0, 70, 100, 70},
      {80, 90, 50, 85}, {80, 90, 99, 89}, {0, 70, 200, 140}, {5, 5, 50, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScaledProgressReporter::scale(c.start, c.end, c.p), c.expected) << c.start << " " << c.end << " " << c.p;
  }
}

// Writes each call down as text, so one comparison checks the values, the messages and the order
// of calls.
class Recorder : public ProgressReporter {
 public:
  std::vector<std::string> calls;
  void println(const StyledText& t) override { calls.push_back("println " + t.bytes()); }
  void set_progress(std::uint32_t p) override { calls.push_back("set " + std::to_string(p)); }
  void set_progress_with_message(std::uint32_t p, const StyledText& t) override {
    calls.push_back("setm " + std::to_string(p) + " " + t.bytes());
  }
  void finish() override { calls.push_back("finish"); }
  void finish_with_message(const StyledText& t) override { calls.push_back("finishm " + t.bytes()); }
};

TEST(ScaledProgressReporter, ForwardsToInner) {
  Recorder inner;
  ScaledProgressReporter scaled(inner, 0, 70);
  scaled.println("hi");
  scaled.set_progress(50);
  scaled.set_progress_with_message(100, "Verifying");
  scaled.finish();
  scaled.finish_with_message("done");
  // Only percentages are scaled; lines, messages and both finish calls pass through as they are.
  EXPECT_EQ(inner.calls,
            (std::vector<std::string>{"println hi", "set 35", "setm 70 Verifying", "finish", "finishm done"}));
}

TEST(Task, IdsAreVersion4HexAndDistinct) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_task_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Without hyphens, the version digit is at index 12 and the variant digit at index 16, where
    // the two top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

}  // namespace
}  // namespace tolvane::output

namespace tolvane::output {
namespace {

// A text-mode output whose display writes into a pipe nobody reads: enough
// room for the few frames of these tests.
class TextTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    output_ = Output::text(std::make_shared<ProgressDisplay>(fds_[1], true, 80));
  }
  void TearDown() override {
    // Releases the output before the pipe closes, so that it does not hold on to a display with a
    // closed descriptor.
    output_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fds_[2];
  std::shared_ptr<Output> output_;
};

TEST_F(TextTask, BarFollowsTheTask) {
  TaskHandle t = begin_task(output_, "install_packages", "Install packages");
  EXPECT_EQ(t.task().name, "install_packages");
  EXPECT_EQ(t.task().description, "Install packages");
  EXPECT_FALSE(t.task().data.has_value());
  EXPECT_EQ(t.bar().position(), 0u);
  EXPECT_EQ(t.bar().message(), "Starting");

  Progress only_state;
  only_state.state = "s";
  only_state.step = 2;
  // An update with neither percentage nor text to show must leave the bar as it was.
  update_task(t, only_state);
  EXPECT_EQ(t.bar().position(), 0u);
  EXPECT_EQ(t.bar().message(), "Starting");

  set_task_progress(t, 40, "Downloading");
  EXPECT_EQ(t.bar().position(), 40u);
  EXPECT_EQ(t.bar().message(), "Downloading");
  // Reaching 100 percent does not end the bar; complete_task does, and puts the description in
  // place of the last message.
  set_task_progress_complete(t);
  EXPECT_EQ(t.bar().position(), 100u);
  EXPECT_FALSE(t.bar().is_finished());

  complete_task(t);
  EXPECT_TRUE(t.bar().is_finished());
  EXPECT_EQ(t.bar().message(), "Install packages");
}

TEST_F(TextTask, FinishWithEmptyMessageAndThroughTheReporter) {
  TaskHandle a = begin_task(output_, "a", "A");
  // An empty message is shown as empty and does not fall back to the description.
  finish_task(a, "");
  EXPECT_EQ(a.bar().message(), "");
  EXPECT_EQ(a.bar().position(), 100u);

  TaskHandle b = begin_task(output_, "b", "B");
  ProgressReporter& reporter = b;
  ScaledProgressReporter scaled(reporter, 80, 90);
  // Half of the slice from 80 to 90 puts the bar at 85.
  scaled.set_progress_with_message(50, "Verifying");
  EXPECT_EQ(b.bar().position(), 85u);
  EXPECT_EQ(b.bar().message(), "Verifying");
  scaled.finish_with_message("ok");
  EXPECT_TRUE(b.bar().is_finished());
  EXPECT_EQ(b.bar().message(), "ok");
}

}  // namespace
}  // namespace tolvane::output
