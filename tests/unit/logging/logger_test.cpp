#include "logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

namespace tolvane::logging {
namespace {

Event event(std::span<const Field> fields) { return Event{Level::Info, "tolvane_registry::artifactory", fields}; }

TEST(LogFilePath, ExecutableNameWithoutItsExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/tolvane", "/h/logs/tolvane.log"}, {"/x/tolvane.bin", "/h/logs/tolvane.log"},
      {"/x/a.b.c", "/h/logs/a.log"},              {"/x/.hidden", "/h/logs/.hidden.log"},
      {"/x/bad\xff", "/h/logs/bad\xEF\xBF\xBD.log"},
  };
  for (const auto& [exe, log] : cases) EXPECT_EQ(log_file_path("/h/logs", exe), std::filesystem::path(log)) << exe;
}

TEST(StartupMessage, EveryArgumentFollowedByASpace) {
  BuildInfo info{"tolvane", "1.2.3", "x86_64-unknown-linux-gnu", "tol-internal"};
  EXPECT_EQ(startup_message(info, {"tolvane", "install", "foo"}),
            "tolvane (version = 1.2.3, platform = x86_64-unknown-linux-gnu, classification = tol-internal) invoked "
            "with install foo ");
  info.classification.reset();
  EXPECT_EQ(startup_message(info, {"tolvane"}),
            "tolvane (version = 1.2.3, platform = x86_64-unknown-linux-gnu, classification = (unknown)) invoked with ");
  const std::string lossy = startup_message(info, {"tolvane", "a\xff"});
  EXPECT_EQ(lossy.substr(lossy.size() - 5), "a\xEF\xBF\xBD ");
}

TEST(OutputLogLayer, HiddenDisplayWritesStraightToStderr) {
  auto display = std::make_shared<output::ProgressDisplay>(STDERR_FILENO, false);
  OutputLogLayer layer(output::Output::text(display));
  const std::vector<Field> fields = {{"a", 1}};
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  layer.on_event(event(fields));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] \[\d+\] INFO - \[tolvane_registry::artifactory\]  a=1\n)")))
      << err;
}

TEST(OutputLogLayer, VisibleDisplayPrintsAboveTheBars) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  auto display = std::make_shared<output::ProgressDisplay>(fds[1], true, 80);
  OutputLogLayer layer(output::Output::text(display));
  const std::vector<Field> fields = {{"message", Display{"first\nsecond"}}};
  testing::internal::CaptureStderr();
  layer.on_event(event(fields));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  char buffer[4096];
  const ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  close(fds[1]);
  ASSERT_GT(n, 0);
  const std::string drawn(buffer, static_cast<std::size_t>(n));
  EXPECT_NE(drawn.find("INFO - [tolvane_registry::artifactory] first"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("second"), std::string::npos) << drawn;
}

TEST(OutputLogLayer, JsonModesWriteLogMessages) {
  const std::vector<Field> fields = {{"message", Display{"Downloading"}}, {"count", 3}, {"time_stamp", std::int64_t{0}}};
  struct Case {
    bool pretty;
    bool skip;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {false, false,
       R"({"type":"log","data":{"level":"INFO","message":"Downloading count=3","timestamp":"1970-01-01T00:00:00.000Z"}})"
       "\n"},
      {false, true, ""},
  };
  for (const auto& c : cases) {
    OutputLogLayer layer(output::Output::json(output::JsonWriter(c.pretty, c.skip)));
    testing::internal::CaptureStdout();
    layer.on_event(event(fields));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}

TEST(Pipeline, FilterThenLayersInOrder) {
  struct Recording : Layer {
    std::vector<std::string>* seen;
    std::string name;
    Recording(std::vector<std::string>* s, std::string n) : seen(s), name(std::move(n)) {}
    void on_event(const Event& e) override { seen->push_back(name + ":" + std::string(level_name(e.level))); }
  };
  std::vector<std::string> seen;
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(std::make_unique<Recording>(&seen, "file"));
  layers.push_back(std::make_unique<Recording>(&seen, "output"));
  Pipeline pipeline(LevelFilter::Warn, std::move(layers));
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    pipeline.dispatch(Event{l, "t", {}});
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"file:WARN", "output:WARN", "file:ERROR", "output:ERROR"}));
  Pipeline off(LevelFilter::Off, {});
  EXPECT_FALSE(off.passes(Level::Error));
}

TEST(Macros, NothingIsEvaluatedBeforeSetUp) {
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  TV_LOG_ERROR("t", "value {}", count());
  TV_LOG_EVENT(Level::Error, "t", {{"n", count()}}, "value {}", count());
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(enabled(Level::Error));
}

}  // namespace
}  // namespace tolvane::logging
