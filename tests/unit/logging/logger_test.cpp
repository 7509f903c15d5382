/*
 * Follows log events from the macros and setup_logger through the pipeline's level filter to the
 * layers that write them to stderr, a display, JSON on stdout or the log file. The first group
 * builds layers and pipelines by hand inside the test process. The second group calls
 * setup_logger, which changes state for the whole process, so those cases run in child processes
 * and report through exit codes. The macro test depends on that separation, because it expects
 * that no logger is installed in its own process.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace tolvane::logging {
namespace {

// The event is built from a span, so callers keep their fields in a named vector that outlives the
// on_event call.
Event event(std::span<const Field> fields) { return Event{Level::Info, "tolvane_registry::artifactory", fields}; }

TEST(LogFilePath, ExecutableNameWithoutItsExtension) {
  // Both suffixes of a.b.c go, while the leading dot of .hidden belongs to the name. A byte that
  // is not valid UTF-8 becomes the replacement character, EF BF BD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/tolvane", "/h/logs/tolvane.log"}, {"/x/tolvane.bin", "/h/logs/tolvane.log"},
      {"/x/a.b.c", "/h/logs/a.log"},              {"/x/.hidden", "/h/logs/.hidden.log"},
      {"/x/bad\xff", "/h/logs/bad\xEF\xBF\xBD.log"},
  };
  for (const auto& [exe, log] : cases) EXPECT_EQ(log_file_path("/h/logs", exe), std::filesystem::path(log)) << exe;
}

TEST(StartupMessage, EveryArgumentFollowedByASpace) {
  BuildInfo info{"tolvane", "1.2.3", "x86_64-unknown-linux-gnu", "tol-internal"};
  // The first argument, the program itself, is left out of the list. The space after each of the
  // others means the message ends in one.
  EXPECT_EQ(startup_message(info, {"tolvane", "install", "foo"}),
            "tolvane (version = 1.2.3, platform = x86_64-unknown-linux-gnu, classification = tol-internal) invoked "
            "with install foo ");
  info.classification.reset();
  EXPECT_EQ(startup_message(info, {"tolvane"}),
            "tolvane (version = 1.2.3, platform = x86_64-unknown-linux-gnu, classification = (unknown)) invoked with ");
  // The last five bytes are the letter a, the three bytes of the replacement character and the
  // closing space.
  const std::string lossy = startup_message(info, {"tolvane", "a\xff"});
  EXPECT_EQ(lossy.substr(lossy.size() - 5), "a\xEF\xBF\xBD ");
}

TEST(OutputLogLayer, HiddenDisplayWritesStraightToStderr) {
  auto display = std::make_shared<output::ProgressDisplay>(STDERR_FILENO, false);
  OutputLogLayer layer(output::Output::text(display));
  const std::vector<Field> fields = {{"a", 1}};
  // The capture redirects descriptor 2 itself, so it also catches a display that was given
  // STDERR_FILENO earlier.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  layer.on_event(event(fields));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string err = testing::internal::GetCapturedStderr();
  // The time stamp's shape: every digit as 9.
  std::string shape = err.substr(0, 26);
  for (char& c : shape) c = (c >= '0' && c <= '9') ? '9' : c;
  EXPECT_EQ(shape, "[9999-99-99T99:99:99.999Z]") << err;
  // The start is clamped because substr throws when it lies past the end. The two spaces before
  // a=1 are the end of the header and the field's own separator.
  EXPECT_EQ(err.substr(std::min<std::size_t>(26, err.size())),
            " [" + std::to_string(::getpid()) + "] INFO - [tolvane_registry::artifactory]  a=1\n");
}

TEST(OutputLogLayer, HiddenDisplayLinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // The reader has to run alongside the writers: 400 lines of over 5000 bytes are about 2 MB, far
  // more than a pipe holds by default, so the writers would block without it.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  {
    auto display = std::make_shared<output::ProgressDisplay>(fds[1], false);
    OutputLogLayer layer(output::Output::text(display));
    // Lines far above the pipe's atomic write size.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&layer, t] {
        // Each thread repeats a letter of its own, so a line mixed from two threads shows up as a
        // body with different letters.
        const std::string text(5000, static_cast<char>('a' + t));
        const std::vector<Field> fields = {{"message", Display{text}}};
        for (int i = 0; i < 50; ++i) layer.on_event(event(fields));
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(fds[1]);
  // The read loop ends only once the write end is closed, so joining before that close would hang.
  // After the join the received text can be read without a lock.
  reader.join();
  ::close(fds[0]);
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = received.substr(start, end - start);
    // The body starts after the "] " that closes the target; the search begins at "INFO - [" to
    // skip the brackets of the time and the process id.
    const std::size_t body = line.find("] ", line.find("INFO - [")) + 2;
    // This must stop the test on a wrong length, since the next check reads the first character of
    // the body.
    ASSERT_EQ(line.size() - body, 5000u) << lines;
    EXPECT_EQ(line.substr(body), std::string(5000, line[body])) << lines;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 400u);
}

TEST(OutputLogLayer, VisibleDisplayPrintsAboveTheBars) {
  int fds[2];
  // With a non-blocking pipe, a display that draws nothing makes the read fail at once instead of
  // hanging the test.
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
  // The two halves of the message are looked for separately, so anything the display draws between
  // them does not matter.
  EXPECT_NE(drawn.find("INFO - [tolvane_registry::artifactory] first"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("second"), std::string::npos) << drawn;
}

TEST(OutputLogLayer, JsonModesWriteLogMessages) {
  // The signed time_stamp fixes the time in the JSON, which allows an exact comparison. It does
  // not appear in the message, while count does.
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
    // Points at a vector of the test, which is declared before the pipeline and therefore outlives
    // it.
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
  // Each event visits all layers in the order of the vector before the next event is dispatched;
  // the three levels below Warn reach none.
  EXPECT_EQ(seen, (std::vector<std::string>{"file:WARN", "output:WARN", "file:ERROR", "output:ERROR"}));
  Pipeline off(LevelFilter::Off, {});
  EXPECT_FALSE(off.passes(Level::Error));
}

TEST(Macros, NothingIsEvaluatedBeforeSetUp) {
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  // The counter stands in for costly arguments: if either macro formatted its text or built its
  // fields before the level check, it would rise above 0.
  TV_LOG_ERROR("t", "value {}", count());
  TV_LOG_EVENT(Level::Error, "t", {{"n", count()}}, "value {}", count());
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(enabled(Level::Error));
}

}  // namespace
}  // namespace tolvane::logging

namespace tolvane::logging {
namespace {

// setup_logger installs process-wide state, so each case runs in a child
// process of its own.
class SetupLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child starts the test binary again and runs SetUp itself, so it gets a
    // home folder and a TOLVANE_HOME of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/tv-setup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
    setenv("TOLVANE_HOME", tmpl, 1);
  }
  void TearDown() override { std::filesystem::remove_all(home); }

  // The hidden display sends log lines straight to stderr, the stream that EXPECT_EXIT compares
  // with its pattern.
  static std::shared_ptr<output::Output> text_output() {
    return output::Output::text(std::make_shared<output::ProgressDisplay>(STDERR_FILENO, false));
  }
  std::filesystem::path home;
  const BuildInfo info{"tolvane", "1.0.0", "x86_64-unknown-linux-gnu", std::nullopt};
};

// The first result stays in scope during the second call, which must fail with its own error
// instead of replacing the logger.
TEST_F(SetupLoggerTest, SecondSetUpFails) {
  EXPECT_EXIT(
      {
        auto first = setup_logger({}, info, text_output());
        auto second = setup_logger({}, info, text_output());
        const bool ok = first && first->has_value() && !second && second.error().variant() == "SubscriberAlreadySet";
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

int stdout_only(const std::filesystem::path& home, const BuildInfo& info,
                std::shared_ptr<output::Output> output) {
  const LoggerSettings args{.to_file = false, .to_output = true};
  auto guard = setup_logger(args, info, std::move(output));
  // The outer test is for success, the inner one for a guard: output without a file succeeds but
  // has nothing to release.
  return guard && !guard->has_value() && !std::filesystem::exists(home / "logs") ? 0 : 1;
}

// Nothing in the child logs explicitly, so the matched line is the start-up message that
// setup_logger writes itself.
TEST_F(SetupLoggerTest, StdoutOutputAloneHasNoGuardAndNoFile) {
  EXPECT_EXIT(_exit(stdout_only(home, info, text_output())), testing::ExitedWithCode(0),
              "INFO - \\[tolvane_common::logger\\] tolvane \\(version = 1.0.0");
}

// Returns 2 when the set-up fails and 1 when the text is wrong, so the exit code tells the two
// apart.
int library_records(const std::filesystem::path& home, const BuildInfo& info,
                    std::shared_ptr<output::Output> output) {
  const LoggerSettings args{.max_level = LevelFilter::Info, .to_file = true, .to_output = true};
  auto guard = setup_logger(args, info, std::move(output));
  if (!guard || !guard->has_value()) return 2;
  // Starts after the set-up, so the start-up line is missing from the captured text but present in
  // the file.
  testing::internal::CaptureStderr();
  log_record({Level::Debug, "lib::net", "filtered", "", "", 0});
  log_record({Level::Warn, "lib::net", "retrying", "lib::net::conn", "src/conn.rs", 42});
  const std::string shown = testing::internal::GetCapturedStderr();
  (*guard)->release();
  // Read only after the release, because file lines are queued and may not have been written
  // before it.
  std::ifstream in(home / "logs" / "logging_test.log");
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The record's own target moves to log.target, and the header shows "log". The text values are
  // quoted, the line number is not.
  const std::string expected =
      "WARN - [log] retrying log.target=\"lib::net\" log.module_path=\"lib::net::conn\" log.file=\"src/conn.rs\" "
      "log.line=42\n";
  const auto ends_with = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  const bool filtered = file.find("filtered") == std::string::npos && shown.find("filtered") == std::string::npos;
  return filtered && ends_with(file, expected) && ends_with(shown, expected) ? 0 : 1;
}

TEST_F(SetupLoggerTest, LibraryRecordsBecomeEventsOfTargetLog) {
  EXPECT_EXIT(_exit(library_records(home, info, text_output())), testing::ExitedWithCode(0), "");
}

int release_keeps_lines(const std::filesystem::path& home, const BuildInfo& info,
                        std::shared_ptr<output::Output> output) {
  const LoggerSettings args{.max_level = LevelFilter::Debug};
  auto guard = setup_logger(args, info, std::move(output));
  if (!guard || !guard->has_value()) return 2;
  for (int i = 0; i < 5000; ++i) TV_LOG_EVENT(Level::Debug, "tolvane::test", {{"i", i}}, "line");
  TV_LOG_TRACE("tolvane::test", "filtered out");
  (*guard)->release();
  std::ifstream in(home / "logs" / "logging_test.log");
  std::string line;
  int count = 0;
  bool ordered = true;
  while (std::getline(in, line)) {
    if (count > 0 && line.find("[tolvane::test] line i=" + std::to_string(count - 1)) == std::string::npos) {
      ordered = false;
    }
    ++count;
  }
  // 5000 events and the start-up line make 5001; a trace line that got through would make it 5002.
  return count == 5001 && ordered ? 0 : 1;
}

TEST_F(SetupLoggerTest, GuardReleaseWritesTheQueuedLines) {
  EXPECT_EXIT(_exit(release_keeps_lines(home, info, text_output())), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvane::logging
