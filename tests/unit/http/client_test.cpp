#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/default_client.h"
#include "http/http.h"
#include "http/read_ahead.h"

namespace tolvane::http {
namespace {

// Answers one request on 127.0.0.1 with `body`, then closes the connection.
// With a `declared` length past the body, it sends the body and then
// nothing more until it is dropped, as a stalled server.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string body, std::optional<std::size_t> declared = std::nullopt)
      : body_(std::move(body)), declared_(declared.value_or(body_.size())) {
    if (::pipe2(release_, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listening socket";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneAnswerServer() {
    ::close(release_[1]);
    thread_.join();
    ::close(release_[0]);
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/body"; }

 private:
  void serve() {
    // Bounded: a client that never comes does not hang the test.
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 10'000) != 1) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(connection, chunk, sizeof(chunk));
      if (n <= 0) break;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared_) +
                               "\r\nConnection: close\r\n\r\n" + body_;
    for (std::size_t sent = 0; sent < answer.size();) {
      const ssize_t n = ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (declared_ > body_.size()) {
      pollfd released{release_[0], POLLIN, 0};
      (void)::poll(&released, 1, 120'000);
    }
    ::close(connection);
  }

  std::string body_;
  std::size_t declared_;
  int release_[2] = {-1, -1};
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Lowers this process's limit and opens descriptors until none is left.
bool fill_descriptor_table() {
  const rlimit low{64, 64};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
  while (::open("/", O_PATH | O_CLOEXEC) >= 0) {
  }
  return errno == EMFILE;
}

// Nothing listens on port 1: a request there still puts a transfer on the
// client and drives it.
const char* const REFUSED = "http://127.0.0.1:1/x";

TEST(Client, ABodyReadAheadTakesTheClientToItsThreadAndBack) {
  DefaultHttpClientFactory factory;
  const std::string body(3 * 1024 * 1024, 'b');
  OneAnswerServer server(body);
  auto response = factory.create_request(HttpMethod::Get, *Uri::parse(server.url()))->large_body().send();
  ASSERT_TRUE(response) << response.error().message();
  {
    // The receiving thread drives the client while it reads; a client that
    // was not handed to it would end this process.
    auto ahead = (*response)->into_reader_ahead(std::nullopt);
    ByteReader& reader = *ahead;
    std::string got;
    std::vector<char> buffer(65536);
    for (;;) {
      auto n = reader.read(buffer);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      got.append(buffer.data(), *n);
    }
    EXPECT_TRUE(got == body);
  }
  // Back with this thread: it drives the client again.
  auto refused = factory.create_request(HttpMethod::Get, *Uri::parse(REFUSED))->send();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant(), REQUEST_ERROR);
}

TEST(Client, ABodyReadAheadFromAStalledServerIsDroppedAtOnce) {
  DefaultHttpClientFactory factory;
  const std::string sent(2 * 1024 * 1024, 's');
  OneAnswerServer server(sent, 64 * 1024 * 1024);
  auto response = factory.create_request(HttpMethod::Get, *Uri::parse(server.url()))->large_body().send();
  ASSERT_TRUE(response) << response.error().message();
  const auto started = std::chrono::steady_clock::now();
  {
    auto ahead = (*response)->into_reader_ahead(std::nullopt);
    ByteReader& reader = *ahead;
    std::vector<char> buffer(65536);
    std::size_t got = 0;
    while (got < sent.size()) {
      auto n = reader.read(buffer);
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    // The receiving thread now waits for bytes that do not come, up to the
    // stall limit of a minute (given a moment to be sure it is there; the
    // wait's interruption itself is proven by the ReadAhead tests).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // The client is back with this thread.
  auto refused = factory.create_request(HttpMethod::Get, *Uri::parse(REFUSED))->send();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant(), REQUEST_ERROR);
}

TEST(ClientDeathTest, AThreadThatDoesNotOwnTheClientEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DefaultHttpClientFactory factory;
        const Uri uri = *Uri::parse(REFUSED);
        // This thread drives the client first and so owns it.
        (void)factory.create_request(HttpMethod::Get, uri)->send();
        std::thread other([&] { (void)factory.create_request(HttpMethod::Get, uri)->send(); });
        other.join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(101), "The HTTP client was driven by a thread that does not own it");
}

TEST(ClientDeathTest, AConnectionThatFindsTheDescriptorTableFullSaysSo) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers check a pointer's memory through a pipe of their own:
  // with the table full, every such check fails and reports a fault.
  GTEST_SKIP() << "the sanitizers need free descriptors of their own";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DefaultHttpClientFactory factory;
        const Uri uri = *Uri::parse(REFUSED);
        // The client and its libraries are set up while descriptors are free.
        (void)factory.create_request(HttpMethod::Get, uri)->send();
        if (!fill_descriptor_table()) std::_Exit(3);
        auto refused = factory.create_request(HttpMethod::Get, uri)->send();
        if (refused) std::_Exit(4);
        std::string text = refused.error().message();
        for (const auto& cause : refused.error().cause_messages()) text += "\n" + cause;
        std::fputs(text.c_str(), stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "http://127.0.0.1:1/x: could not open a connection: Too many open files \\(os error 24\\)");
}

}  // namespace
}  // namespace tolvane::http
