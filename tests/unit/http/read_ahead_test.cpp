#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "http/read_ahead.h"

namespace tolvane::http {
namespace {

// The byte at `offset` of the test body: a pattern that a lost, doubled or
// reordered piece breaks.
char byte_at(std::size_t offset) { return static_cast<char>((offset * 7 + offset / 251) & 0xFF); }

// Which threads read a body and whom it was handed to; outlives the body.
struct ThreadLog {
  std::mutex mutex;
  std::vector<std::thread::id> readers;
  std::vector<std::thread::id> handed_to;
};

// The hand-over of a body whose threads go to `log`.
detail::Handover logged_handover(ThreadLog& log) {
  return {[&log](std::thread::id thread) {
            std::lock_guard lock(log.mutex);
            log.handed_to.push_back(thread);
          },
          {}};
}

// A body of `size` bytes handed out in reads of at most `step` bytes, then
// `error` (if any) instead of its end; its threads go to `log`, if any.
class PatternBody final : public ByteReader {
 public:
  PatternBody(std::size_t size, std::size_t step, std::optional<std::string> error = std::nullopt,
              ThreadLog* log = nullptr)
      : size_(size), step_(step), error_(std::move(error)), log_(log) {}

  base::Result<std::size_t> read(std::span<char> buffer) override {
    if (log_ != nullptr) {
      std::lock_guard lock(log_->mutex);
      log_->readers.push_back(std::this_thread::get_id());
    }
    if (offset_ == size_) {
      if (error_) return base::fail(*error_);
      return 0;
    }
    const std::size_t n = std::min({buffer.size(), step_, size_ - offset_});
    for (std::size_t i = 0; i < n; ++i) buffer[i] = byte_at(offset_ + i);
    offset_ += n;
    return n;
  }

 private:
  std::size_t size_;
  std::size_t step_;
  std::optional<std::string> error_;
  ThreadLog* log_;
  std::size_t offset_ = 0;
};

// Reads `reader` to its end (or error) in reads of `step` bytes.
base::Result<std::string> read_all(ByteReader& reader, std::size_t step) {
  std::string out;
  std::vector<char> buffer(step);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return base::fail(n.error());
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = byte_at(i);
  return out;
}

TEST(ReadAhead, EveryByteArrivesOnceAndInOrder) {
  // Sizes around the ring of pieces: less than one piece, past a whole
  // ring (so pieces are reused), and read in steps that straddle pieces.
  struct Case {
    std::size_t size;
    std::size_t body_step;
    std::size_t read_step;
  };
  for (const Case& c : {Case{1000, 100, 7}, Case{5 * 1024 * 1024 + 13, 100'003, 65'536},
                        Case{3 * 1024 * 1024, 1 << 20, 300'001}}) {
    auto body = std::make_unique<PatternBody>(c.size, c.body_step);
    ReadAhead reader(std::move(body));
    auto got = read_all(reader, c.read_step);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == pattern(c.size)) << c.size;
    // The end stays the end.
    std::vector<char> more(16);
    EXPECT_EQ(reader.read(more).value_or(99), 0U);
  }
}

// When a stalled body's read began to wait, and whether an interruption
// ended that wait.
struct StallMoments {
  std::atomic<bool> waiting{false};
  std::atomic<bool> interrupted{false};
};

// A body whose first read hands out `first` bytes and whose next one waits
// for the peer until it is interrupted, or throws when `throws` is set.
class StallingBody final : public ByteReader {
 public:
  explicit StallingBody(std::size_t first, bool throws = false, StallMoments* moments = nullptr)
      : first_(first), throws_(throws), moments_(moments) {}

  base::Result<std::size_t> read(std::span<char> buffer) override {
    if (!first_read_) {
      first_read_ = true;
      const std::size_t n = std::min(buffer.size(), first_);
      for (std::size_t i = 0; i < n; ++i) buffer[i] = byte_at(i);
      return n;
    }
    if (throws_) throw std::bad_alloc();
    std::unique_lock lock(mutex_);
    if (moments_ != nullptr) moments_->waiting = true;
    // The wait of a stalled server, long past any test's patience.
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return interrupted_; })) return 0;
    if (moments_ != nullptr) moments_->interrupted = true;
    return base::fail("interrupted");
  }
  void interrupt() {
    {
      std::lock_guard lock(mutex_);
      interrupted_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::size_t first_;
  bool throws_;
  StallMoments* moments_;
  bool first_read_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool interrupted_ = false;
};

TEST(ReadAhead, AnErrorComesAfterTheBytesBeforeIt) {
  // A read that fails, and one that throws on the receiving thread (which
  // would end the process).
  struct Case {
    std::function<std::unique_ptr<ByteReader>()> body;
    std::size_t size;
    std::string error;
  };
  const Case cases[] = {
      {[] { return std::make_unique<PatternBody>(600 * 1024, 64 * 1024, "the connection broke"); }, 600 * 1024,
       "the connection broke"},
      {[] { return std::make_unique<StallingBody>(1000, true); }, 1000,
       "The thread receiving a download failed: std::bad_alloc"},
  };
  for (const Case& c : cases) {
    ReadAhead reader(c.body());
    std::string got;
    std::vector<char> buffer(50'000);
    for (;;) {
      auto n = reader.read(buffer);
      if (!n) {
        EXPECT_EQ(n.error().message(), c.error);
        break;
      }
      ASSERT_NE(*n, 0U) << "the end came instead of the error";
      got.append(buffer.data(), *n);
    }
    EXPECT_TRUE(got == pattern(c.size)) << c.error;
  }
}

TEST(ReadAhead, TheBodyIsHandedToItsThreadAndBack) {
  ThreadLog log;
  {
    ReadAhead reader(std::make_unique<PatternBody>(2 * 1024 * 1024, 100'000, std::nullopt, &log),
                     logged_handover(log));
    ASSERT_TRUE(read_all(reader, 65'536));
  }
  ASSERT_FALSE(log.readers.empty());
  const std::thread::id receiver = log.readers.front();
  EXPECT_NE(receiver, std::this_thread::get_id());
  EXPECT_TRUE(std::all_of(log.readers.begin(), log.readers.end(), [&](auto id) { return id == receiver; }));
  // Handed to the receiving thread before its first read, and back to the
  // reader's thread once it has ended.
  EXPECT_EQ(log.handed_to, (std::vector<std::thread::id>{receiver, std::this_thread::get_id()}));
}

TEST(ReadAhead, DroppingItEndsTheReadUnderWayAtOnce) {
  // As after an unpacking error: the reader stops while the receiving
  // thread waits for a server that sends nothing more.
  StallMoments moments;
  const auto started = std::chrono::steady_clock::now();
  {
    auto body = std::make_unique<StallingBody>(1000, false, &moments);
    StallingBody* stalled = body.get();
    ReadAhead reader(std::move(body), {{}, [stalled] { stalled->interrupt(); }});
    std::vector<char> buffer(500);
    auto n = reader.read(buffer);
    ASSERT_TRUE(n && *n > 0);
    while (!moments.waiting && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(moments.waiting) << "the receiving thread never waited";
  }
  EXPECT_TRUE(moments.interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(ReadAhead, TheBodyIsBackWithTheReaderBeforeItSeesTheEnd) {
  // A reader that sends its next request as soon as a body ends drives the
  // client on its own thread: the body must be back by then, however late
  // the receiving thread hands it back. The hand-back is slowed down here,
  // so that a reader that sees the end first shows it.
  for (const std::optional<std::string>& error : {std::optional<std::string>(), std::optional<std::string>("cut")}) {
    std::atomic<bool> back{false};
    const std::thread::id self = std::this_thread::get_id();
    detail::Handover handover{[&](std::thread::id thread) {
                                if (thread != self) return;
                                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                back = true;
                              },
                              {}};
    ReadAhead reader(std::make_unique<PatternBody>(300 * 1024, 64 * 1024, error), std::move(handover));
    std::vector<char> buffer(65536);
    for (;;) {
      auto n = reader.read(buffer);
      if (!n || *n == 0) break;
    }
    EXPECT_TRUE(back) << "the reader saw the " << (error ? "error" : "end") << " before the body was back";
  }
}

// A body whose first read fails with a restart, after which it gives the
// pattern from its start.
class RestartingBody final : public ByteReader {
 public:
  explicit RestartingBody(std::size_t size) : size_(size) {}
  base::Result<std::size_t> read(std::span<char> buffer) override {
    if (!restarted_) {
      restarted_ = true;
      return base::fail(base::Error::make(RESTARTED_ERROR, "the file changed"));
    }
    return plain_.read(buffer);
  }

 private:
  std::size_t size_;
  bool restarted_ = false;
  PatternBody plain_{size_, 100'000};
};

TEST(ReadAhead, ARestartIsPassedOnAndTheBodyGoesOnAfterIt) {
  ReadAhead reader(std::make_unique<RestartingBody>(2 * 1024 * 1024));
  std::vector<char> buffer(65536);
  auto first = reader.read(buffer);
  ASSERT_FALSE(first);
  EXPECT_TRUE(is_restart(first.error()));
  auto rest = read_all(reader, 65536);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_TRUE(*rest == pattern(2 * 1024 * 1024));
}

TEST(ReadAhead, OnlyABodyKnownToBeSmallIsReadAsItComes) {
  struct Case {
    std::optional<std::uint64_t> length;
    bool ahead;
  };
  for (const Case& c : {Case{0, false}, Case{READ_AHEAD_FROM - 1, false}, Case{READ_AHEAD_FROM, true},
                        Case{std::nullopt, true}}) {
    auto body = std::make_unique<PatternBody>(10, 10);
    ByteReader* plain = body.get();
    auto reader = read_ahead(std::move(body), c.length);
    EXPECT_EQ(reader.get() != plain, c.ahead) << c.length.value_or(0);
    EXPECT_EQ(dynamic_cast<ReadAhead*>(reader.get()) != nullptr, c.ahead);
  }
}

}  // namespace
}  // namespace tolvane::http
