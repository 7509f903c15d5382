#pragma once

// The run's one libcurl client: a multi handle whose connection cache every
// request of the run shares, and the one thread that drives it.
//
// libcurl lets one thread at a time use a multi handle and the transfers on
// it, and driving it for one transfer moves all the others too (their
// callbacks run on the driving thread). So the client has an owner: the
// thread that first drives it, until the owner hands it to another thread
// (a body read ahead, http/read_ahead.h, and back at the end). Any other
// thread that drives it ends the run with an internal error: a data race
// on libcurl's state would fail far from its cause, or not at all.

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace tolvane::http::detail {

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Puts a transfer on the client or takes it off (the owner only).
  void add(CURL* easy);
  void remove(CURL* easy);
  // Drives every transfer of the client until `ready` holds (the owner
  // only), or until a termination request or a failure of libcurl's: the
  // caller then sees its transfer unfinished.
  void pump(const std::function<bool()>& ready);
  // Makes `thread` the owner. Called by the owner (or before there is one).
  void hand_to(std::thread::id thread);

  // A body buffer whose memory outlives its transfer: allocating (and
  // faulting in) a fresh one per request costs more than the request. Used
  // next to `add` and `remove`, so by the owner too.
  std::string take_buffer() { return std::exchange(spare_buffer_, std::string()); }
  void give_back_buffer(std::string buffer);

 private:
  // Records the calling thread as the owner when there is none; ends the
  // run when another thread owns the client.
  void check_owner();

  CURLM* multi_;
  std::string spare_buffer_;
  // Written by the owner only; atomic so that a thread that breaks the
  // rule reads it without a race of its own.
  std::atomic<std::thread::id> owner_{};
};

// libcurl's global set-up, done once per run before the first handle.
void global_init();

// The run's one client. Never destroyed: connections still open at exit are
// closed by the system, and nothing runs after the TLS library's own
// clean-up.
std::shared_ptr<Client> run_client();

}  // namespace tolvane::http::detail
