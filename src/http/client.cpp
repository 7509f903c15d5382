#include "http/client.h"

#include <mutex>
#include <utility>

#include "base/descriptor_budget.h"
#include "base/internal.h"
#include "base/interrupt.h"
#include "http/transfer.h"

namespace tolvane::http::detail {

Client::Client() : multi_(curl_multi_init()) {
  // Connections kept open for later requests hold a descriptor each: no
  // more than the run's request slots (base/descriptor_budget.h), where
  // libcurl would keep four per transfer it has seen.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(base::run_descriptor_shares().request_slots));
}

Client::~Client() { curl_multi_cleanup(multi_); }

void Client::check_owner() {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id owner = owner_.load(std::memory_order_relaxed);
  if (owner == self) return;
  if (owner == std::thread::id() && owner_.compare_exchange_strong(owner, self, std::memory_order_relaxed)) return;
  base::internal_error("The HTTP client was driven by a thread that does not own it");
}

void Client::add(CURL* easy) {
  check_owner();
  if (curl_multi_add_handle(multi_, easy) == CURLM_OK) ++transfers_;
}

void Client::remove(CURL* easy) {
  check_owner();
  if (curl_multi_remove_handle(multi_, easy) == CURLM_OK) --transfers_;
}

void Client::wake() { curl_multi_wakeup(multi_); }

bool Client::retry_turned_away(TurnedAway why, std::size_t cap_when_sent, std::size_t crowd) {
  check_owner();
  const std::size_t before = cap_.value();
  if (!cap_.retry(why, cap_when_sent, crowd)) return false;
  if (cap_.value() != before) {
    // libcurl keeps a transfer past the cap waiting for a connection of the
    // others, which it then reuses.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(cap_.value()));
    balance_standing_by();
  }
  return true;
}

void Client::stand_by(StandingBy& request) {
  check_owner();
  standing_by_.push_back(&request);
  balance_standing_by();
}

void Client::take_turn(StandingBy& request) {
  check_owner();
  std::erase(standing_by_, &request);
  balance_standing_by();
}

void Client::forget(StandingBy& request) {
  check_owner();
  std::erase(standing_by_, &request);
}

void Client::balance_standing_by() {
  // One connection stays for the request in its turn, whose wait would
  // otherwise be for a connection that a request standing by holds until
  // its own turn, after this one.
  const std::size_t room = cap_.value() == ConnectionCap::NONE ? ConnectionCap::NONE : cap_.value() - 1;
  std::size_t on_wire = 0;
  for (StandingBy* request : standing_by_) {
    if (request->state() != StandingBy::State::OnWire) continue;
    if (on_wire < room) {
      ++on_wire;
    } else {
      request->stand_down();
    }
  }
  for (StandingBy* request : standing_by_) {
    if (on_wire >= room) break;
    if (request->state() != StandingBy::State::Waiting) continue;
    request->step_up();
    if (request->state() == StandingBy::State::OnWire) ++on_wire;
  }
}

void Client::hand_to(std::thread::id thread) {
  check_owner();
  owner_.store(thread, std::memory_order_relaxed);
}

void Client::give_back_buffer(std::string buffer) {
  buffer.clear();
  if (buffer.capacity() > spare_buffer_.capacity()) spare_buffer_ = std::move(buffer);
}

void Client::pump(const std::function<bool()>& ready) {
  check_owner();
  while (!ready()) {
    // A termination request leaves the transfer unfinished: the caller
    // fails it and the run unwinds.
    if (base::interrupted_signal() != 0) return;
    int running = 0;
    const CURLMcode code = curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &transfer);
      if (transfer != nullptr) transfer->finished(msg->data.result);
    }
    if (ready()) return;
    if (code != CURLM_OK) return;  // the caller sees its transfer unfinished
    // A termination request interrupts the poll only on the thread the
    // signal reaches: a thread that reads ahead looks at it this often.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(base::REQUEST_LOOK_INTERVAL.count()), nullptr);
  }
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::shared_ptr<Client> run_client() {
  static auto* client = new std::shared_ptr<Client>([] {
    global_init();
    return std::make_shared<Client>();
  }());
  return *client;
}

}  // namespace tolvane::http::detail
