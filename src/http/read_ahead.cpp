#include "http/read_ahead.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/interrupt.h"

namespace tolvane::http {

ReadAhead::ReadAhead(std::unique_ptr<ByteReader> body)
    : body_(std::move(body)), reader_(std::this_thread::get_id()) {
  for (auto& piece : pieces_) piece.bytes = std::make_unique_for_overwrite<char[]>(PIECE);
  // Held until the body is handed over: the thread's first step takes it.
  std::lock_guard lock(mutex_);
  try {
    thread_ = std::thread([this] {
      receive();
      body_->hand_to(reader_);
    });
  } catch (const std::system_error&) {
    inline_ = true;  // no thread to be had: the reader receives itself
    return;
  }
  body_->hand_to(thread_.get_id());
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (!thread_.joinable()) return;
  // The thread may be waiting for the server (up to the stall limit): its
  // read ends at once, and nothing reads after it.
  body_->interrupt();
  thread_.join();
}

base::Result<std::size_t> ReadAhead::read(std::span<char> out) {
  if (inline_) return body_->read(out);
  std::unique_lock lock(mutex_);
  while (filled_ == 0) {
    if (base::interrupted_signal() != 0) return base::fail(base::check_interrupted().error());
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  Piece& piece = pieces_[head_];
  if (piece.error) return base::fail(*piece.error);
  if (piece.size == 0) return 0;  // the end, left in place for any later read
  lock.unlock();
  const std::size_t n = std::min(out.size(), piece.size - taken_);
  std::memcpy(out.data(), piece.bytes.get() + taken_, n);
  taken_ += n;
  if (taken_ == piece.size) {
    taken_ = 0;
    lock.lock();
    head_ = (head_ + 1) % PIECES;
    --filled_;
    changed_.notify_all();
  }
  return n;
}

void ReadAhead::receive() {
  std::size_t tail = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || filled_ < PIECES; });
      if (stop_) return;
    }
    Piece& piece = pieces_[tail];
    base::Result<std::size_t> n = 0;
    try {
      n = body_->read(std::span<char>(piece.bytes.get(), PIECE));
    } catch (...) {
      n = base::fail(base::thread_failure("The thread receiving a download"));
    }
    piece.size = n ? *n : 0;
    if (!n) piece.error = n.error();
    {
      std::lock_guard lock(mutex_);
      ++filled_;
    }
    changed_.notify_all();
    if (!n || *n == 0) return;
    tail = (tail + 1) % PIECES;
  }
}

std::unique_ptr<ByteReader> read_ahead(std::unique_ptr<ByteReader> body, std::optional<std::uint64_t> length) {
  if (length && *length < READ_AHEAD_FROM) return body;
  return std::make_unique<ReadAhead>(std::move(body));
}

}  // namespace tolvane::http
