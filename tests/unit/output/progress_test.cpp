#include "output/progress.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>

namespace tolvane::output {
namespace {

using namespace std::chrono_literals;

// Closes the pipe's writing end and returns everything written to it.
std::string read_to_end(const int (&fds)[2]) {
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

std::string line_at(std::uint64_t pos, std::chrono::steady_clock::duration elapsed, bool colors = false,
                    std::size_t width = 200) {
  ProgressBar bar(100, "Install packages", "Starting", BarStyle{"cyan", "blue"});
  bar.update(pos, std::nullopt);
  return bar.render(width, colors, std::chrono::steady_clock::now() + elapsed);
}

TEST(ProgressBar, TemplateAndSixCells) {
  struct Case {
    std::uint64_t pos;
    const char* cells;
  };
  const Case cases[] = {{0, "------"}, {10, "#-----"}, {50, "####--"}, {99, "######"}, {100, "######"}, {17, "##----"}};
  for (const auto& c : cases) {
    char pos[8];
    std::snprintf(pos, sizeof pos, "%3llu", static_cast<unsigned long long>(c.pos));
    EXPECT_EQ(line_at(c.pos, 0s), std::string("[00:00:00] ") + c.cells + " " + pos + "% [Install packages] Starting");
  }
}

TEST(ProgressBar, ElapsedPrecise) {
  EXPECT_TRUE(line_at(0, 67s).starts_with("[00:01:07] "));
  EXPECT_TRUE(line_at(0, 26h).starts_with("[1d 02:00:00] "));
}

// Other bars keep redrawing the display; an ended bar's frame must not move on.
TEST(ProgressBar, ElapsedTimeStopsWhenTheBarEnds) {
  const auto later = std::chrono::steady_clock::now() + 67s;
  ProgressBar finished(100, "A", "Starting", BarStyle{"green", "green"});
  finished.finish_with_message("done");
  EXPECT_EQ(finished.render(200, false, later), "[00:00:00] ###### 100% [A] done");
  ProgressBar abandoned(100, "B", "working", BarStyle{"cyan", "blue"});
  abandoned.abandon();
  EXPECT_EQ(abandoned.render(200, false, later), "[00:00:00] ###### 100% [B] working");
}

TEST(ProgressBar, ColoursAndMessageCutAtWidth) {
  EXPECT_EQ(line_at(50, 0s, true), "[00:00:00] \x1b[36m####\x1b[0m\x1b[34m--\x1b[0m  50% [Install packages] Starting");
  EXPECT_EQ(line_at(0, 0s, true), "[00:00:00] \x1b[34m------\x1b[0m   0% [Install packages] Starting");
  // 42 characters before the message.
  EXPECT_EQ(line_at(0, 0s, false, 46), "[00:00:00] ------   0% [Install packages] Star");
  EXPECT_EQ(line_at(0, 0s, false, 20), "[00:00:00] ------   ");
}

// Columns on the terminal, not characters: a line one column too wide
// wraps, and the frame's next move up misses a row.
TEST(ProgressBar, CutByTerminalColumns) {
  struct Case {
    const char* prefix;
    const char* message;
    std::size_t width;
    const char* line;
  };
  // "[00:00:00] ------   0% [" is 24 columns.
  const Case cases[] = {
      {"P", "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", 33,
       "[00:00:00] ------   0% [P] \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97"},
      // A wide character that would end one column past the edge stays out.
      {"P", "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", 32, "[00:00:00] ------   0% [P] \xe4\xb8\xad\xe6\x96\x87"},
      {"\xe5\xae\x89\xe8\xa3\x85", "ab", 32, "[00:00:00] ------   0% [\xe5\xae\x89\xe8\xa3\x85] ab"},
      // Column 27 to the tab stop at 32.
      {"P", "a\tb", 40, "[00:00:00] ------   0% [P] a    b"},
      {"P", "a\tb", 30, "[00:00:00] ------   0% [P] a  "},
      {"P", "x\ry\x1b[2Jz", 80, "[00:00:00] ------   0% [P] x\xef\xbf\xbdy\xef\xbf\xbd[2Jz"},
      {"P", "e\xcc\x81!", 29, "[00:00:00] ------   0% [P] e\xcc\x81!"},
      // Not even the fixed fields fit.
      {"\xe5\xae\x89\xe8\xa3\x85", "m", 27, "[00:00:00] ------   0% [\xe5\xae\x89"},
  };
  for (const auto& c : cases) {
    ProgressBar bar(100, c.prefix, c.message, BarStyle{"cyan", "blue"});
    EXPECT_EQ(bar.render(c.width, false, std::chrono::steady_clock::now()), c.line) << c.message << " " << c.width;
  }
}

StyledText green_verb(std::string_view verb, std::string_view object) {
  StyledText text;
  text.append_coloured(verb, Colour::Green).append(" ").append(object);
  return text;
}

// The program's own colours reach the terminal and take no columns; a cut
// never splits them and never leaves them switched on; escape bytes of the
// shown text are still replaced.
TEST(ProgressBar, MessageStylingTakesNoColumns) {
  struct Case {
    StyledText message;
    std::size_t width;
    bool colors;
    const char* shown;  // after "[00:00:00] ------   0% [P] ", 27 columns
  };
  const Case cases[] = {
      {green_verb("Downloading", "pkg 1.0"), 80, true, "\x1b[32mDownloading\x1b[0m pkg 1.0"},
      // Exactly as wide as the line: nothing of it cut.
      {green_verb("Downloading", "pkg 1.0"), 46, true, "\x1b[32mDownloading\x1b[0m pkg 1.0"},
      {green_verb("Downloading", "pkg 1.0"), 40, true, "\x1b[32mDownloading\x1b[0m p"},
      // The cut drops the verb's own reset: the line closes the colour.
      {green_verb("Downloading", "pkg 1.0"), 37, true, "\x1b[32mDownloadin\x1b[0m"},
      {green_verb("Downloading", "pkg 1.0"), 38, true, "\x1b[32mDownloading\x1b[0m"},
      {green_verb("Downloading", "pkg 1.0"), 27, true, "\x1b[32m\x1b[0m"},
      {green_verb("Downloading", "pkg 1.0"), 37, false, "Downloadin"},
      {green_verb("Verifying", "x\x1b[2Jy\rz"), 80, true, "\x1b[32mVerifying\x1b[0m x\xef\xbf\xbd[2Jy\xef\xbf\xbdz"},
      // Text that only looks like the program's styling is shown text.
      {StyledText("\x1b[32mDownloading\x1b[0m x"), 80, true,
       "\xef\xbf\xbd[32mDownloading\xef\xbf\xbd[0m x"},
      {green_verb("Installing", "a\nb"), 80, true, "\x1b[32mInstalling\x1b[0m a"},
  };
  for (const auto& c : cases) {
    ProgressBar bar(100, "P", c.message, BarStyle{"", ""});
    EXPECT_EQ(bar.render(c.width, c.colors, std::chrono::steady_clock::now()),
              std::string("[00:00:00] ------   0% [P] ") + c.shown)
        << c.message.bytes() << " " << c.width;
  }
}

TEST(ProgressDisplay, FrameNeverTallerThanTheTerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    ProgressDisplay display(fds[1], true, 80, 3);
    for (const char* name : {"A", "B", "C", "D"}) {
      display.add(std::make_shared<ProgressBar>(100, name, "M", BarStyle{"", ""}));
    }
  }
  const std::string out = read_to_end(fds);
  auto bar = [](const char* name) { return std::string("[00:00:00] ------   0% [") + name + "] M\n"; };
  // Three rows: two bars, the newest, and the cursor's row.
  EXPECT_EQ(out, bar("A") + "\x1b[1A\r\x1b[J" + bar("A") + bar("B") + "\x1b[2A\r\x1b[J" + bar("B") + bar("C") +
                     "\x1b[2A\r\x1b[J" + bar("C") + bar("D"));
}

// A terminal narrowed under a drawn frame reflows each line that no longer
// fits into several rows: the next frame moves up over all of them.
TEST(ProgressDisplay, NarrowedTerminalIsErasedByTheRowsTheOldFrameNowTakes) {
  int master = -1;
  int slave = -1;
  struct winsize wide {};
  wide.ws_row = 24;
  wide.ws_col = 100;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &wide), 0);
  std::string out;
  // Everything written so far: reads until the terminal stays quiet.
  auto drain = [&] {
    char buf[4096];
    struct pollfd pfd {master, POLLIN, 0};
    while (::poll(&pfd, 1, 200) == 1) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  };
  {
    ProgressDisplay display(slave, true);
    // 27 columns before the message: 95 and 40 columns in all.
    auto wide_bar = std::make_shared<ProgressBar>(100, "A", std::string(68, 'x'), BarStyle{"", ""});
    auto short_bar = std::make_shared<ProgressBar>(100, "B", std::string(13, 'y'), BarStyle{"", ""});
    display.add(wide_bar);
    display.add(short_bar);
    drain();
    out.clear();
    struct winsize narrow = wide;
    narrow.ws_col = 40;
    ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &narrow), 0);
    display.println("above");
    drain();
  }
  ::close(slave);
  ::close(master);
  // 95 columns are three rows of 40, the 40-column bar one.
  EXPECT_TRUE(out.starts_with("\x1b[4A\r\x1b[J")) << out;
}

TEST(ProgressDisplay, HiddenDrawsNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    ProgressDisplay display(fds[1], false, 80);
    EXPECT_TRUE(display.is_hidden());
    auto bar = std::make_shared<ProgressBar>(100, "P", "M", BarStyle{"cyan", "blue"});
    display.add(bar);
    display.println("above");
    bar->update(50, std::nullopt);
    bar->finish_with_message("done");
  }
  ::close(fds[1]);
  char buf[16];
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0);
  ::close(fds[0]);
}

TEST(ProgressDisplay, PrintsAboveAndRedrawsBelow) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    ProgressDisplay display(fds[1], true, 80);
    auto bar = std::make_shared<ProgressBar>(100, "P", "M", BarStyle{"cyan", "blue"});
    display.add(bar);
    display.println("one\ntwo");
    display.println("");
  }
  const std::string out = read_to_end(fds);
  const std::string bar_line = "[00:00:00] \x1b[34m------\x1b[0m   0% [P] M\n";
  EXPECT_EQ(out, bar_line + "\x1b[1A\r\x1b[J" + "one\ntwo\n" + bar_line + "\x1b[1A\r\x1b[J" + "\n" + bar_line);
}

// Lines above the bars: the styling as it is, shown text's control
// characters replaced (an escape byte from outside must not restyle or
// clear the screen), styling left on at a line end reset there.
TEST(ProgressDisplay, LinesAboveKeepStylingAndReplaceControls) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    ProgressDisplay display(fds[1], true, 80);
    display.add(std::make_shared<ProgressBar>(100, "P", "M", BarStyle{"", ""}));
    display.println(green_verb("Uninstalled", "evil\x1b[2J\a"));
    display.println("x\r\ny\tz");
  }
  const std::string out = read_to_end(fds);
  const std::string bar_line = "[00:00:00] ------   0% [P] M\n";
  EXPECT_EQ(out, bar_line + "\x1b[1A\r\x1b[J" + "\x1b[32mUninstalled\x1b[0m evil\xef\xbf\xbd[2J\xef\xbf\xbd\n" +
                     bar_line + "\x1b[1A\r\x1b[J" + "x\ny       z\n" + bar_line);
}

}  // namespace
}  // namespace tolvane::output
