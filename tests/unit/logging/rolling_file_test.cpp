/*
 * Checks how RollingFile appends lines to a log file and shifts it through numbered slots once it
 * has reached its size limit. The size is compared before a write, so a line is never divided
 * between two files and a file may end above the limit. Each fixture case works in a temporary
 * folder of its own, with slot(n) naming the rotated files. Writes are buffered, so the tests
 * flush or destroy the object before they look at the file's contents. The last case limits the
 * file size in a forked child to imitate a full disk.
 */
#include "logging/rolling_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

namespace tolvane::logging {
namespace {
namespace fs = std::filesystem;

class RollingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-rolling-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The logs folder is not made here, so that creating the file has to make it.
    log = dir / "logs" / "tolvane.log";
  }
  void TearDown() override { fs::remove_all(dir); }

  // A missing file reads as an empty string, so absence is checked with fs::exists instead.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file when
    // this returns.
    std::ofstream(p, std::ios::binary) << text;
  }
  // Slot 0 is the live log, and the number in a rotated name is one lower than its slot: slot(1)
  // is tolvane.0.log.
  fs::path slot(std::size_t n) const { return RollingFile::rotated_log_file_name(log, n); }

  fs::path dir;
  fs::path log;
};

TEST(RotatedNames, StemNumberExtension) {
  // The number goes before the last extension only. Names without an extension get .log, and a
  // stem or extension that is not valid UTF-8 is replaced by "log".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/l/tolvane.log", "/l/tolvane.0.log"}, {"/l/app", "/l/app.0.log"},       {"/l/a.b.c", "/l/a.b.0.c"},
      {"/l/.hidden", "/l/.hidden.0.log"},    {"/l/x.\xff", "/l/x.0.log"},        {"/l/\xff.log", "/l/log.0.log"},
  };
  for (const auto& [path, first] : cases) {
    EXPECT_EQ(RollingFile::rotated_log_file_name(path, 0), fs::path(path));
    EXPECT_EQ(RollingFile::rotated_log_file_name(path, 1), fs::path(first)) << path;
  }
  EXPECT_EQ(RollingFile::rotated_log_file_name("/l/tolvane.log", 5), fs::path("/l/tolvane.4.log"));
}

TEST_F(RollingFileTest, CreationMakesFolderAndEmptyFile) {
  auto file = RollingFile::create(log, 100, 5);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log), 0u);
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // expected mode is 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_TRUE((*file)->write("first line\n"));
  // The size already counts the 11 bytes before the flush.
  EXPECT_EQ((*file)->current_size(), 11u);
  ASSERT_TRUE((*file)->flush());
  EXPECT_EQ(read(log), "first line\n");
}

TEST_F(RollingFileTest, OpenFailureIsReturned) {
  // A plain file in the folder's place makes creating the folder fail, and that error has to reach
  // the caller.
  write_file(dir / "logs", "a file where the folder should be");
  auto file = RollingFile::create(log, 100, 5);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "File exists (os error 17)");
}

TEST_F(RollingFileTest, RotatesBeforeTheWriteAfterTheLimit) {
  auto file = RollingFile::create(log, 10, 5);
  ASSERT_TRUE(file);
  auto& f = **file;
  // The size is 0 before this write, so it is appended and brings the file to 10. The next write
  // finds 10 and rotates; the two after it find 7 and 9 and do not.
  ASSERT_TRUE(f.write("123456789\n"));  // exactly the limit
  ASSERT_TRUE(f.write("second\n"));     // rotates first
  ASSERT_TRUE(f.write("x\n"));          // 9 bytes, below the limit: appended
  ASSERT_TRUE(f.write("crossing\n"));   // crosses the limit, still appended
  ASSERT_TRUE(f.flush());
  EXPECT_EQ(read(slot(1)), "123456789\n");
  EXPECT_EQ(read(log), "second\nx\ncrossing\n");
  // The file holds 18 bytes by now, so any write with content would rotate.
  ASSERT_TRUE(f.write(""));  // zero bytes never rotate
  EXPECT_FALSE(fs::exists(slot(2)));
  ASSERT_TRUE(f.write("third\n"));
  ASSERT_TRUE(f.flush());
  // The second rotation moved the oldest text on from slot 1 before the live file took its place.
  EXPECT_EQ(read(slot(2)), "123456789\n");
  EXPECT_EQ(read(slot(1)), "second\nx\ncrossing\n");
  EXPECT_EQ(read(log), "third\n");
}

TEST_F(RollingFileTest, KeepsAtMostFiveRotatedFiles) {
  // With 20 bytes against a limit of 10, the very first write has to rotate.
  write_file(log, std::string(20, 'c'));
  for (std::size_t n = 1; n <= 5; ++n) write_file(slot(n), "slot" + std::to_string(n));
  auto file = RollingFile::create(log, 10, 5);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write("new\n"));
  ASSERT_TRUE((*file)->flush());
  EXPECT_EQ(read(log), "new\n");
  EXPECT_EQ(read(slot(1)), std::string(20, 'c'));
  // Every text has moved up one slot, and the former content of slot 5 is gone.
  for (std::size_t n = 2; n <= 5; ++n) EXPECT_EQ(read(slot(n)), "slot" + std::to_string(n - 1));
  EXPECT_FALSE(fs::exists(RollingFile::rotated_log_file_name(log, 6)));
}

TEST_F(RollingFileTest, FolderInTheWayStopsTheRotationWithAWarning) {
  write_file(log, std::string(20, 'c'));
  write_file(slot(4), "three");
  // A file cannot be renamed onto a folder, so the move from slot 4 to slot 5 fails.
  fs::create_directories(slot(5));
  auto file = RollingFile::create(log, 10, 5);
  ASSERT_TRUE(file);
  testing::internal::CaptureStderr();
  ASSERT_TRUE((*file)->write("line\n"));
  const std::string err = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 tests for a prefix; the system's reason follows it.
  EXPECT_EQ(err.rfind("WARNING: Failed to rotate logfile " + log.string() + ": ", 0), 0u) << err;
  ASSERT_TRUE((*file)->flush());
  EXPECT_TRUE(fs::is_directory(slot(5)));
  EXPECT_EQ(read(slot(4)), "three");
  // The failed rotation costs no data: the live file stays in place, and the new line is appended
  // beyond the limit.
  EXPECT_EQ(read(log), std::string(20, 'c') + "line\n");
}

TEST_F(RollingFileTest, RealLimitOnSparseFiles) {
  // A file left at the limit by an earlier run is rotated before the first line.
  fs::create_directories(log.parent_path());
  { std::ofstream(log).close(); }
  // Extending the file this way leaves a hole, so the real limit can be tested without writing
  // that much data.
  ASSERT_EQ(truncate(log.c_str(), LOG_FILE_MAX_SIZE), 0);
  {
    auto file = RollingFile::create(log, LOG_FILE_MAX_SIZE, LOG_FILE_COUNT);
    ASSERT_TRUE(file);
    // The count starts from the size found on disk, not from zero.
    EXPECT_EQ((*file)->current_size(), LOG_FILE_MAX_SIZE);
    ASSERT_TRUE((*file)->write("after\n"));
  }
  EXPECT_EQ(fs::file_size(slot(1)), LOG_FILE_MAX_SIZE);
  EXPECT_EQ(read(log), "after\n");

  // One byte below: the line is appended and ends 99 bytes above the limit.
  ASSERT_EQ(truncate(log.c_str(), LOG_FILE_MAX_SIZE - 1), 0);
  auto file = RollingFile::create(log, LOG_FILE_MAX_SIZE, LOG_FILE_COUNT);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write(std::string(99, 'x') + "\n"));
  ASSERT_TRUE((*file)->flush());
  EXPECT_EQ(fs::file_size(log), LOG_FILE_MAX_SIZE + 99);
  // A rotation here would have pushed the full file from slot 1 into slot 2.
  EXPECT_FALSE(fs::exists(slot(2)));
  ASSERT_TRUE((*file)->write("next\n"));
  ASSERT_TRUE((*file)->flush());
  EXPECT_EQ(fs::file_size(slot(1)), LOG_FILE_MAX_SIZE + 99);
  EXPECT_EQ(fs::file_size(slot(2)), LOG_FILE_MAX_SIZE);
}

TEST_F(RollingFileTest, DestructionWritesTheBuffer) {
  {
    auto file = RollingFile::create(log, 1000, 5);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write("buffered\n"));
  }
  EXPECT_EQ(read(log), "buffered\n");
}

}  // namespace
}  // namespace tolvane::logging

namespace tolvane::logging {
namespace {

// A disk that fills up: a file size limit (SIGXFSZ ignored) makes a write
// stop part-way and the next fail, as on a full file system. Run in a child
// process so the limit stays there.
TEST_F(RollingFileTest, FullDiskLosesOnlyTheFailedLinesAndNeverSplitsOne) {
  constexpr int LINES = 400;
  constexpr std::size_t LINE = 100;
  auto line_text = [](int i) {
    // Padding to 99 characters plus the newline makes every line exactly 100 bytes, whatever its
    // number.
    std::string text = "line " + std::to_string(i) + " ";
    text.resize(LINE - 1, 'x');
    return text + "\n";
  };
  const fs::path failed_list = dir / "failed";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is changed, so the child can raise it again later without special
    // rights.
    const rlim_t original = limit.rlim_cur;
    // 100 whole lines fit into 10,000 bytes, and the next one can get only 50 of its bytes onto
    // the disk.
    limit.rlim_cur = 10'050;  // not on a line boundary
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto file = RollingFile::create(log, LOG_FILE_MAX_SIZE, 5);
    if (!file) ::_exit(2);
    // Collects the numbers of the lines whose write reported an error; the parent leaves exactly
    // these out of the expected content.
    std::string failed;
    for (int i = 0; i < LINES; ++i) {
      if (i == LINES / 2) {  // room again
        limit.rlim_cur = original;
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (!(*file)->write(line_text(i))) failed += std::to_string(i) + "\n";
    }
    // Comes before the size check, as buffered bytes would be in the counter but not yet in the
    // file.
    if (!(*file)->flush()) ::_exit(3);
    struct stat st {};
    ::stat(log.c_str(), &st);
    // Written after the limit is lifted. The temporary stream closes here, which matters because
    // _exit runs no destructors.
    std::ofstream(failed_list) << failed;
    // The size counter counts what the file holds, not what was lost.
    ::_exit(static_cast<std::uint64_t>(st.st_size) == (*file)->current_size() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<int> failed;
  {
    std::ifstream in(failed_list);
    for (int i; in >> i;) failed.push_back(i);
  }
  ASSERT_FALSE(failed.empty());  // the limit was reached
  std::string expected;
  for (int i = 0; i < LINES; ++i) {
    if (std::find(failed.begin(), failed.end(), i) == failed.end()) expected += line_text(i);
  }
  const std::string content = read(log);
  // Finds the first differing byte for the failure message; giving both ends keeps it in range
  // when the lengths differ.
  const auto diff = std::mismatch(content.begin(), content.end(), expected.begin(), expected.end());
  EXPECT_TRUE(content == expected) << "first difference at byte " << (diff.first - content.begin()) << ": "
                                   << std::string(diff.first, std::min(diff.first + 120, content.end()));
}

}  // namespace
}  // namespace tolvane::logging
