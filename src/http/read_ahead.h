#pragma once

// A body received on a thread of its own, a few pieces ahead of its
// reader: the transfer (the TLS decryption included) then runs beside the
// work on what came before (unpacking a tarball) instead of in turn with
// it.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/error.h"
#include "http/http.h"

namespace tolvane::http {

namespace detail {

// What moves the reading of a body to another thread and back, for a body
// that needs it: the HTTP client's thread hand-over (http/client.h) and the
// end of a read under way. Empty for any other body.
struct Handover {
  // Lets `thread` read from now on; called by the thread that may read now.
  std::function<void(std::thread::id thread)> hand_to;
  // Ends a read under way on another thread at once and fails every later
  // one; any thread may call it.
  std::function<void()> interrupt;
};

}  // namespace detail

// A body shorter than this is read as it comes: a thread and its pieces
// would cost more than the overlap saves.
inline constexpr std::uint64_t READ_AHEAD_FROM = 1 << 20;

// Made, read and dropped on one thread, the reader's. The receiving thread
// is handed the body (`Handover::hand_to`) before it reads, and hands it
// back to the reader's thread before the reader can see the end (or the
// error that ends it): a reader that sends its next request as soon as one
// body ends drives the client itself. A body whose file changed while it
// was resumed (`RESTARTED_ERROR`) is not an end: the error is passed on,
// and the body again from its start after it. The reader waits only while
// nothing has arrived, looking for a termination request at
// `base::REQUEST_LOOK_INTERVAL` (the receiving thread sees it when its
// body does: the HTTP client looks as often). Dropping the reader ends the
// read under way on the receiving thread (`Handover::interrupt`) and waits
// for the thread. An exception thrown on the receiving thread reaches the
// reader as an error in the body's place. When no thread can be started,
// the reader receives itself.
class ReadAhead final : public ByteReader {
 public:
  explicit ReadAhead(std::unique_ptr<ByteReader> body, detail::Handover handover = {});
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  base::Result<std::size_t> read(std::span<char> out) override;

 private:
  static constexpr std::size_t PIECE = 256 * 1024;
  static constexpr std::size_t PIECES = 16;
  struct Piece {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::optional<base::Error> error;
  };

  // The receiving thread: fills pieces until the end, an error or `stop_`.
  void receive();
  // The body back with the reader's thread (once).
  void hand_back();

  std::unique_ptr<ByteReader> body_;
  detail::Handover handover_;
  std::array<Piece, PIECES> pieces_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t head_ = 0;    // the piece the reader takes from
  std::size_t taken_ = 0;   // bytes of it already read
  std::size_t filled_ = 0;  // pieces received and not yet read whole
  bool stop_ = false;
  bool inline_ = false;
  bool handed_back_ = false;  // the receiving thread's own
  // The thread that made the reader, which reads it.
  std::thread::id reader_;
  std::thread thread_;
};

// `body` (of `length` bytes, when known) read ahead, or as it is when it is
// shorter than `READ_AHEAD_FROM`.
std::unique_ptr<ByteReader> read_ahead(std::unique_ptr<ByteReader> body, std::optional<std::uint64_t> length,
                                       detail::Handover handover = {});

}  // namespace tolvane::http
