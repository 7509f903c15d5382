#include "http/read_ahead.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/interrupt.h"

namespace tolvane::http {

ReadAhead::ReadAhead(std::unique_ptr<ByteReader> body, detail::Handover handover)
    : body_(std::move(body)), handover_(std::move(handover)), reader_(std::this_thread::get_id()) {
  for (auto& piece : pieces_) piece.bytes = std::make_unique_for_overwrite<char[]>(PIECE);
  // Held until the body is handed over: the thread's first step takes it.
  std::lock_guard lock(mutex_);
  try {
    const base::RequestsHeldByNewThreads held;
    thread_ = std::thread([this] {
      receive();
      hand_back();
    });
  } catch (const std::system_error&) {
    inline_ = true;  // no thread to be had: the reader receives itself
    return;
  }
  if (handover_.hand_to) handover_.hand_to(thread_.get_id());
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
  if (handover_.interrupt) handover_.interrupt();
  thread_.join();
}

void ReadAhead::hand_back() {
  if (handed_back_) return;
  handed_back_ = true;
  if (handover_.hand_to) handover_.hand_to(reader_);
}

base::Result<std::size_t> ReadAhead::read(std::span<char> out) {
  if (inline_) return body_->read(out);
  std::unique_lock lock(mutex_);
  while (filled_ == 0) {
    if (base::interrupted_signal() != 0) return base::fail(base::check_interrupted().error());
    changed_.wait_for(lock, base::REQUEST_LOOK_INTERVAL);
  }
  Piece& piece = pieces_[head_];
  if (piece.error) {
    if (!is_restart(*piece.error)) return base::fail(*piece.error);  // left in place for any later read
    base::Error restarted = *std::exchange(piece.error, std::nullopt);
    head_ = (head_ + 1) % PIECES;
    --filled_;
    changed_.notify_all();
    return base::fail(std::move(restarted));
  }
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
    piece.error.reset();
    if (!n) piece.error = n.error();
    const bool last = !n ? !is_restart(n.error()) : *n == 0;
    // Handed back before the reader can see the end: this thread drives the
    // client no more.
    if (last) hand_back();
    {
      std::lock_guard lock(mutex_);
      ++filled_;
    }
    changed_.notify_all();
    if (last) return;
    tail = (tail + 1) % PIECES;
  }
}

std::unique_ptr<ByteReader> read_ahead(std::unique_ptr<ByteReader> body, std::optional<std::uint64_t> length,
                                       detail::Handover handover) {
  if (length && *length < READ_AHEAD_FROM) return body;
  return std::make_unique<ReadAhead>(std::move(body), std::move(handover));
}

}  // namespace tolvane::http
