/*
 * Pins the texts built into the program, the changelog and the quick guide, and the way the newest
 * section is cut out of the changelog. Sizes, line counts and first and last lines guard the
 * embedded texts, small made-up changelogs test the cutting, and captured standard output is
 * compared with what changelog_text returns. The death tests run the printing in a child process
 * whose standard output is a pipe without a reader.
 */
#include "info/changelog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include "test_support.h"

namespace tolvane::info {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa". An empty piece would match at every position, size + 1 times.
std::size_t count(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(Changelog, EmbeddedTextKeepsItsForm) {
  // The size is in bytes. A new release changes this number, the line count and both heading
  // counts below, and also the heading expected by the newest-section test.
  EXPECT_EQ(CHANGELOG.size(), 15478u);
  EXPECT_EQ(std::count(CHANGELOG.begin(), CHANGELOG.end(), '\n'), 367);
  EXPECT_THAT(std::string(CHANGELOG), StartsWith("# Tolvane core module changelog\n\n"));
  EXPECT_THAT(std::string(CHANGELOG), EndsWith("\n\n## 2022-10-11: Version 7.0.0\n\nFirst major release.\n\n"));
  // One section per release; each heading follows an empty line.
  EXPECT_EQ(count(CHANGELOG, "\n## "), 26u);
  EXPECT_EQ(count(CHANGELOG, "\n\n## "), 26u);
}

TEST(Changelog, EmbeddedQuickGuideKeepsItsForm) {
  EXPECT_EQ(QUICK_GUIDE.size(), 2075u);
  EXPECT_EQ(std::count(QUICK_GUIDE.begin(), QUICK_GUIDE.end(), '\n'), 55);
  EXPECT_THAT(std::string(QUICK_GUIDE), StartsWith("# Tolvane quick guide\n"));
  EXPECT_THAT(std::string(QUICK_GUIDE), HasSubstr("\n<!-- insert command list core: * -->\n"));
  EXPECT_THAT(std::string(QUICK_GUIDE), EndsWith(".\n\n"));
}

TEST(Changelog, NewestSectionOfTheBuiltInText) {
  const auto text = changelog_text(CHANGELOG, false);
  EXPECT_THAT(text, StartsWith("## 2026-04-20: Version 8.2.0\n\n### Added\n"));
  EXPECT_THAT(text, EndsWith(".\n\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("# Tolvane core module changelog")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("## 2026-02-10")));
  EXPECT_EQ(changelog_text(CHANGELOG, true), std::string(CHANGELOG) + "\n");
}

TEST(Changelog, SplittingAtSectionHeadings) {
  struct Case {
    const char* changelog;
    bool full;
    const char* expected;
  };
  // The full form adds one line end to the whole text. A section that runs to the end of the text
  // gets that extra line end as well, as in the "only" row, while a section ended by the next
  // heading does not.
  const Case cases[] = {
      // Third-level headings stay inside their section.
      {"# T\n\nintro\n\n## 2\n\n### Added\n\n* a\n\n## 1\n\nold\n", false, "## 2\n\n### Added\n\n* a\n\n"},
      {"# T\n\n## only\n\nlast\n\n", false, "## only\n\nlast\n\n\n"},
      {"# T\n\nno sections at all\n", false, ""},
      {"## at the very start is not preceded by a line end\n", false, ""},
      {"", false, ""},
      {"# T\n", true, "# T\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(changelog_text(c.changelog, c.full), c.expected) << c.changelog;
}

TEST(Changelog, PrintedAsPlainTextInEveryMode) {
  const auto newest = changelog_text(CHANGELOG, false);
  EXPECT_EQ(testing::capture_stdout([] { print_changelog(false, testing::text_output()); }), newest);
  EXPECT_EQ(testing::capture_stdout([] { print_changelog(false, testing::json_output()); }), newest);
  EXPECT_EQ(testing::capture_stdout([] { print_changelog(true, testing::json_output(true)); }),
            std::string(CHANGELOG) + "\n");
  EXPECT_EQ(testing::capture_stdout([] { print_quick_guide(); }), QUICK_GUIDE);
}

TEST(ChangelogDeathTest, ClosedStandardOutputIsAnInternalError) {
  // The threadsafe style starts the test program anew for the child instead of running on in a
  // forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto print_into_closed_pipe = [](const std::function<void()>& print) {
    // By default SIGPIPE would kill the child at its first write. Ignored, it lets the write fail
    // with EPIPE, number 32, which the expected message quotes.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    // Abort ends the child by a signal, so a failed pipe call cannot be taken for the expected
    // exit code 101.
    if (::pipe(fds) != 0) std::abort();
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    print();
  };
  EXPECT_EXIT(print_into_closed_pipe([] { print_quick_guide(); }), ::testing::ExitedWithCode(101),
              "^failed printing to stdout: Broken pipe \\(os error 32\\)\n$");
  EXPECT_EXIT(print_into_closed_pipe([] { print_changelog(true, testing::text_output()); }),
              ::testing::ExitedWithCode(101), "^failed printing to stdout: Broken pipe");
}

}  // namespace
}  // namespace tolvane::info
