#include "output/task.h"

#include <gtest/gtest.h>

#include <set>

namespace tolvane::output {
namespace {

TEST(ScaledProgressReporter, FloatArithmetic) {
  struct Case {
    std::uint32_t start, end, p, expected;
  };
  const Case cases[] = {
      {0, 70, 0, 0},    {0, 70, 50, 35},  {0, 70, 7, 4},  {0, 70, 10, 7},   {0, 70, 100, 70},
      {80, 90, 50, 85}, {80, 90, 99, 89}, {0, 70, 200, 140}, {5, 5, 50, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScaledProgressReporter::scale(c.start, c.end, c.p), c.expected) << c.start << " " << c.end << " " << c.p;
  }
}

class Recorder : public ProgressReporter {
 public:
  std::vector<std::string> calls;
  void println(std::string_view t) override { calls.push_back("println " + std::string(t)); }
  void set_progress(std::uint32_t p) override { calls.push_back("set " + std::to_string(p)); }
  void set_progress_with_message(std::uint32_t p, std::string_view t) override {
    calls.push_back("setm " + std::to_string(p) + " " + std::string(t));
  }
  void finish() override { calls.push_back("finish"); }
  void finish_with_message(std::string_view t) override { calls.push_back("finishm " + std::string(t)); }
};

TEST(ScaledProgressReporter, ForwardsToInner) {
  Recorder inner;
  ScaledProgressReporter scaled(inner, 0, 70);
  scaled.println("hi");
  scaled.set_progress(50);
  scaled.set_progress_with_message(100, "Verifying");
  scaled.finish();
  scaled.finish_with_message("done");
  EXPECT_EQ(inner.calls,
            (std::vector<std::string>{"println hi", "set 35", "setm 70 Verifying", "finish", "finishm done"}));
}

TEST(Task, IdsAreVersion4HexAndDistinct) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_task_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

}  // namespace
}  // namespace tolvane::output
