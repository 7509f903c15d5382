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
//
// The client also keeps what the run learns about its connections: how
// many one server allows (http/connection_cap.h), which wait for their next
// request (http/idle_connections.h), and the requests begun ahead of their
// turn, which stand by on as many connections as the cap leaves beside the
// one a request in its turn needs.

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/connection_cap.h"
#include "http/idle_connections.h"

namespace tolvane::http::detail {

// A request begun ahead of its turn (http/request.cpp), as the client sees
// it while it stands by.
class StandingBy {
 public:
  enum class State : std::uint8_t {
    Waiting,  // not on the wire: put there when there is room
    OnWire,   // holds a connection
    Settled,  // its answer is in (or it failed): holds none
  };
  virtual State state() const = 0;
  // Puts the request on the wire (from `Waiting`).
  virtual void step_up() = 0;
  // Takes it off the wire, its connection closed, back to `Waiting`.
  virtual void stand_down() = 0;

 protected:
  ~StandingBy() = default;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Puts a transfer on the client or takes it off (the owner only; each
  // once).
  void add(CURL* easy);
  void remove(CURL* easy);
  // Drives every transfer of the client until `ready` holds (the owner
  // only), or until a termination request or a failure of libcurl's: the
  // caller then sees its transfer unfinished.
  void pump(const std::function<bool()>& ready);
  // Makes `thread` the owner. Called by the owner (or before there is one).
  void hand_to(std::thread::id thread);
  // Ends the wait of `pump` on whichever thread drives it, so that it looks
  // at its `ready` again. Any thread may call it.
  void wake();

  // The transfers on the client.
  std::size_t transfer_count() const { return transfers_; }
  // The connections to one server that the client may hold.
  std::size_t connection_cap() const { return cap_.value(); }
  // A request the server turned away (http/connection_cap.h): whether to
  // send it again. When the cap falls, the requests standing by beyond it
  // are taken off the wire.
  bool retry_turned_away(TurnedAway why, std::size_t cap_when_sent, std::size_t crowd);

  // A request begun ahead stands by from `stand_by` until its turn
  // (`take_turn`); the client puts it on the wire when the cap leaves room.
  void stand_by(StandingBy& request);
  void take_turn(StandingBy& request);
  // A request standing by that goes without its turn (the run ended, or it
  // was not needed): the room it leaves is filled by the next request that
  // stands by or takes its turn, not by starting one now, when the others
  // may be about to go too.
  void forget(StandingBy& request);

  IdleConnections& idle_connections() { return idle_; }

  // A body buffer whose memory outlives its transfer: allocating (and
  // faulting in) a fresh one per request costs more than the request. Used
  // next to `add` and `remove`, so by the owner too.
  std::string take_buffer() { return std::exchange(spare_buffer_, std::string()); }
  void give_back_buffer(std::string buffer);

 private:
  // Records the calling thread as the owner when there is none; ends the
  // run when another thread owns the client.
  void check_owner();
  // Puts requests standing by on the wire, or takes them off, until as
  // many hold a connection as the cap leaves room for.
  void balance_standing_by();

  CURLM* multi_;
  std::string spare_buffer_;
  // Written by the owner only; atomic so that a thread that breaks the
  // rule reads it without a race of its own.
  std::atomic<std::thread::id> owner_{};
  std::size_t transfers_ = 0;
  ConnectionCap cap_;
  std::vector<StandingBy*> standing_by_;
  IdleConnections idle_;
};

// libcurl's global set-up, done once per run before the first handle.
void global_init();

// The run's one client. Never destroyed: connections still open at exit are
// closed by the system, and nothing runs after the TLS library's own
// clean-up.
std::shared_ptr<Client> run_client();

}  // namespace tolvane::http::detail
