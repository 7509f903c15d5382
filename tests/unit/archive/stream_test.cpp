/*
 * Packs small tar archives in memory with libarchive and reads them back through read_tar_stream,
 * checking what the visitor sees and how errors travel. Most tests follow one path: make_tar_gz
 * gives the bytes, source_of hands them out in pieces, and read_all drains each entry into a Seen.
 * The bytes and the read offset belong to the test and must outlive the source, which only refers
 * to them. Archives that could keep the reader busy without end are read in a child process under
 * a time limit.
 */
#include "archive/stream.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "hostile_tar.h"

namespace tolvane::archive {
namespace {

struct Item {
  std::string path;
  mode_t type = AE_IFREG;
  std::string content = {};
};

// Writes the items in order and returns the finished bytes. Pass gzip as false to get plain tar,
// which can be cut and joined at block borders before it is compressed.
std::string make_tar_gz(const std::vector<Item>& items, bool gzip = true) {
  struct archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  if (gzip) archive_write_add_filter_gzip(a);
  // 4 MiB is the ceiling for the finished archive, since libarchive writes into this memory and
  // does not grow it.
  std::vector<char> buf(1 << 22);
  std::size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& item : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, item.path.c_str());
    archive_entry_set_filetype(e, item.type);
    archive_entry_set_perm(e, 0644);
    // The target is only text in the header; no link is made on disk.
    if (item.type == AE_IFLNK) archive_entry_set_symlink(e, "/etc/passwd");
    // A tar header states the size ahead of the data, so it has to match what is written below;
    // folders and links carry none.
    archive_entry_set_size(e, item.type == AE_IFREG ? static_cast<la_int64_t>(item.content.size()) : 0);
    archive_write_header(a, e);
    if (!item.content.empty()) archive_write_data(a, item.content.data(), item.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the gzip filter, so `used` is final only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  // The length is passed because tar data is full of null bytes.
  return std::string(buf.data(), used);
}

// A source that hands out at most `step` bytes per call.
PullSource source_of(const std::string& bytes, std::size_t step, std::size_t* at) {
  // Both the bytes and the offset are captured by reference or pointer, so callers keep them in
  // named locals.
  return [&bytes, step, at](std::span<char> buffer) -> base::Result<std::size_t> {
    // With a step of 3 and 2 bytes left this gives 2; after that it gives 0, which tells the
    // reader the input is over.
    const std::size_t n = std::min({step, buffer.size(), bytes.size() - *at});
    std::copy_n(bytes.data() + *at, n, buffer.data());
    *at += n;
    return n;
  };
}

struct Seen {
  std::optional<std::string> path;
  EntryKind kind;
  std::string content;
};

// Collects every entry with its whole content. If the reading fails, the entries seen so far are
// dropped and only the error comes back.
base::Result<std::vector<Seen>> read_all(const PullSource& source) {
  std::vector<Seen> seen;
  auto status = read_tar_stream(source, [&](const StreamEntry& entry, EntryContent& content) -> base::Status {
    Seen s{entry.path, entry.kind, {}};
    // Seven bytes make long contents arrive in pieces: 100000 bytes take at least 14286 reads.
    char chunk[7];
    for (;;) {
      auto n = content.read(chunk);
      if (!n) return base::fail(n.error());
      if (*n == 0) break;
      s.content.append(chunk, *n);
    }
    seen.push_back(std::move(s));
    return {};
  });
  if (!status) return base::fail(status.error());
  return seen;
}

TEST(ReadTarStream, EntriesArriveInOrderWithTheirKindsAndContentFromTinyReads) {
  const std::string big(100000, 'z');
  const std::string bytes = make_tar_gz({{"index.json", AE_IFREG, "{}"},
                                         {"sub/", AE_IFDIR},
                                         {"link", AE_IFLNK},
                                         {"big", AE_IFREG, big}});
  std::size_t at = 0;
  // Three bytes a call split even the 10-byte gzip header over four calls.
  auto seen = read_all(source_of(bytes, 3, &at));
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_EQ(seen->size(), 4u);
  EXPECT_EQ((*seen)[0].path, "index.json");
  EXPECT_EQ((*seen)[0].kind, EntryKind::Regular);
  EXPECT_EQ((*seen)[0].content, "{}");
  EXPECT_EQ((*seen)[1].kind, EntryKind::Directory);
  EXPECT_EQ((*seen)[2].kind, EntryKind::Other);
  EXPECT_EQ((*seen)[3].content, big);
}

TEST(ReadTarStream, APathThatIsNotUtf8HasNoPath) {
  // The byte 0xff occurs nowhere in valid UTF-8. The entry is still delivered, only without its
  // path.
  const std::string bytes = make_tar_gz({{"bad-\xff-name", AE_IFREG, "x"}});
  std::size_t at = 0;
  auto seen = read_all(source_of(bytes, 4096, &at));
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_FALSE((*seen)[0].path.has_value());
}

TEST(ReadTarStream, TheSourcesOwnErrorEndsTheReading) {
  const std::string bytes = make_tar_gz({{"a", AE_IFREG, std::string(50000, 'q')}});
  std::size_t calls = 0;
  PullSource failing = [&](std::span<char> buffer) -> base::Result<std::size_t> {
    // The first call gives 20 bytes, too few for the archive, so the reader has to ask again and
    // meets the error.
    if (++calls > 1) return base::fail("connection reset by the test");
    const std::size_t n = std::min<std::size_t>(20, buffer.size());
    std::copy_n(bytes.data(), n, buffer.data());
    return n;
  };
  auto seen = read_all(failing);
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().message(), "connection reset by the test");
}

TEST(ReadTarStream, AFailingVisitEndsTheReadingWithItsError) {
  const std::string bytes = make_tar_gz({{"a", AE_IFREG, "1"}, {"b", AE_IFREG, "2"}});
  std::size_t at = 0;
  int visits = 0;
  auto status = read_tar_stream(source_of(bytes, 4096, &at), [&](const StreamEntry&, EntryContent&) -> base::Status {
    ++visits;
    return base::fail("stop here");
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "stop here");
  // A single visit shows that the second entry was not offered after the failure.
  EXPECT_EQ(visits, 1);
}

// Runs `body` in a child process; true when it returned true within
// `limit`. A child still running then is killed: a loop in the reader
// fails the test instead of hanging it.
bool finishes_within(const std::function<bool()>& body, std::chrono::seconds limit) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // process.
  if (pid == 0) ::_exit(body() ? 0 : 1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child still runs, so this polls about every 10 ms.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "still reading after " << limit.count() << " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal counts as a failure, just like a nonzero exit.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sparse entries are refused, not read as zeros: blocks out of order made
// libarchive answer "retry" forever, a map of 1 TiB made 1 TiB of zeros.
TEST(ReadTarStream, SparseEntriesAreRefusedAtOnce) {
  using testing::gnu_sparse_tar;
  using testing::ONE_TIB;
  struct Case {
    const char* name;
    std::string gz;
    std::string message;
  };
  // The last case has no block and is refused by its size instead: 1099511627776 is 2^40 bytes
  // declared, against 0 held.
  for (const Case& c : std::vector<Case>{
           {"blocks out of order", testing::gzip(gnu_sparse_tar("index.json", 1024, {{512, 1}, {0, 1}})),
            "Entry is a sparse file: index.json"},
           {"1 TiB, one byte stored", testing::gzip(gnu_sparse_tar("index.json", ONE_TIB, {{ONE_TIB - 1, 1}})),
            "Entry is a sparse file: index.json"},
           {"1 TiB, no block", testing::gzip(gnu_sparse_tar("index.json", ONE_TIB, {})),
            "Entry declares more bytes than the archive holds: index.json (1099511627776 declared, 0 held)"},
       }) {
    SCOPED_TRACE(c.name);
    // Only the exit status leaves the child, so the kind of error and its message are compared
    // inside it.
    EXPECT_TRUE(finishes_within(
        [&] {
          std::size_t at = 0;
          auto seen = read_all(source_of(c.gz, 4096, &at));
          return !seen && seen.error().variant() == INVALID_ENTRY && seen.error().message() == c.message;
        },
        std::chrono::seconds(10)));
  }
}


// A header block that is no header is passed over, since the reader moves
// on past it.
TEST(ReadTarStream, ADamagedHeaderIsPassedOver) {
  // The cut also drops the zero blocks that end an archive; with them the reader would stop before
  // the second part.
  const std::string a = make_tar_gz({{"a", AE_IFREG, "1"}}, false).substr(0, 1024);  // header and data
  // 512 bytes are exactly one tar block, so the headers that follow stay aligned.
  const std::string bytes = testing::gzip(a + std::string(512, '?') + make_tar_gz({{"b", AE_IFREG, "2"}}, false));
  std::size_t at = 0;
  auto seen = read_all(source_of(bytes, 4096, &at));
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0].content, "1");
  EXPECT_EQ((*seen)[1].content, "2");
}

TEST(ReadTarStream, GarbageIsAnError) {
  const std::string bytes = "definitely not a tar archive, not even gzip";
  std::size_t at = 0;
  EXPECT_FALSE(read_all(source_of(bytes, 4096, &at)));
}

}  // namespace
}  // namespace tolvane::archive
