// The background hash runs on `Sha256` alone, so the same code serves the
// digest library and the package module (where `Sha256` opens that library
// on first use): built into both.

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/interrupt.h"
#include "digest/sha256.h"

namespace tolvane::digest {

// A chunk stays in the CPU cache between the copy and the hash; four of them
// let the receiver run ahead by a few reads while the hash catches up.
struct BackgroundSha256::State {
  static constexpr std::size_t CHUNK = 256 * 1024;
  static constexpr std::size_t CHUNKS = 4;

  Sha256 digest;  // used by the thread while it runs, else by the caller
  // Bytes hashed on the caller's thread before the first chunk was made.
  std::size_t hashed_inline = 0;
  // Made only once the input outgrows one chunk: most inputs (the files of
  // a package) are small, and a megabyte taken from the heap and given back
  // for each of them grows and trims the heap every time, each trim a TLB
  // flush on every processor the process runs on.
  std::array<std::unique_ptr<unsigned char[]>, CHUNKS> chunks;
  std::size_t filling = 0;  // the chunk the caller copies into
  std::size_t filled = 0;   // bytes in it

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::size_t, std::size_t>> queued;  // chunk, bytes
  std::vector<std::size_t> free_chunks;
  bool busy = false;  // the thread is hashing a chunk taken off the queue
  bool stop = false;
  std::thread thread;
  bool inline_only = false;

  bool buffering() const { return chunks[0] != nullptr; }

  // Left uninitialised: an input touches only the pages it fills.
  void make_chunks() {
    for (auto& chunk : chunks) chunk = std::make_unique_for_overwrite<unsigned char[]>(CHUNK);
    for (std::size_t i = 1; i < CHUNKS; ++i) free_chunks.push_back(i);
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || !queued.empty(); });
      if (stop) return;
      const auto [chunk, bytes] = queued.front();
      queued.pop_front();
      busy = true;
      lock.unlock();
      digest.update(chunks[chunk].get(), bytes);
      lock.lock();
      busy = false;
      free_chunks.push_back(chunk);
      changed.notify_all();
    }
  }

  // Hands the chunk being filled to the thread and takes a free one.
  void submit() {
    if (inline_only) {
      digest.update(chunks[filling].get(), filled);
      filled = 0;
      return;
    }
    if (!thread.joinable()) {
      try {
        const base::RequestsHeldByNewThreads held;
        thread = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        inline_only = true;
        submit();
        return;
      }
    }
    std::unique_lock lock(mutex);
    queued.emplace_back(filling, filled);
    changed.notify_all();
    changed.wait(lock, [&] { return !free_chunks.empty(); });
    filling = free_chunks.back();
    free_chunks.pop_back();
    filled = 0;
  }

  // Waits until the thread has hashed everything queued, then ends it.
  void finish() {
    if (!thread.joinable()) return;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return queued.empty() && !busy; });
      stop = true;
    }
    changed.notify_all();
    thread.join();
  }

  ~State() {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    thread.join();
  }
};

BackgroundSha256::BackgroundSha256() : state_(std::make_unique<State>()) {}

BackgroundSha256::~BackgroundSha256() = default;

void BackgroundSha256::update(const void* data, std::size_t size) {
  State& s = *state_;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!s.buffering()) {
    // Up to one chunk's worth the hash keeps up by itself: no copy, no
    // thread.
    if (size <= State::CHUNK - s.hashed_inline) {
      s.digest.update(bytes, size);
      s.hashed_inline += size;
      return;
    }
    s.make_chunks();
  }
  while (size > 0) {
    const std::size_t n = std::min(size, State::CHUNK - s.filled);
    std::memcpy(s.chunks[s.filling].get() + s.filled, bytes, n);
    s.filled += n;
    bytes += n;
    size -= n;
    if (s.filled == State::CHUNK) s.submit();
  }
}

base::Result<std::string> BackgroundSha256::hex() {
  State& s = *state_;
  s.finish();
  // The thread has ended: the digest and the last chunk are the caller's.
  if (s.buffering()) s.digest.update(s.chunks[s.filling].get(), s.filled);
  s.filled = 0;
  return s.digest.hex();
}

}  // namespace tolvane::digest
