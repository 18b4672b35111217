#include "platform/http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/fd.h"
#include "tests/support/loopback_client.h"
#include "tests/support/poll_until.h"
#include "tests/support/process_info.h"

namespace quellorn::http {
namespace {

using namespace std::chrono_literals;

// --- The client's side -------------------------------------------------------------------------

using test_support::FreePort;
using test_support::HeldPort;
using test_support::ReadUntilClosed;
using test_support::Reply;
using test_support::SendBytes;
using test_support::ThreadCount;

// A server that wrongly keeps the connection open fails the test instead of hanging it.
Fd Connect(std::uint16_t port) { return test_support::ConnectLoopback(port, 10s); }

Reply Exchange(std::uint16_t port, std::string_view request, bool shutdown_write = false) {
  Fd socket = Connect(port);
  if (!socket) return {};
  SendBytes(socket.Get(), request);
  if (shutdown_write) ::shutdown(socket.Get(), SHUT_WR);
  return ReadUntilClosed(socket.Get());
}

std::string Head(std::optional<std::size_t> content_length,
                 std::string_view status_line = "HTTP/1.1 200 OK") {
  std::string head(status_line);
  head += "\r\nConnection: close\r\nContent-Type: text/html\r\n";
  if (content_length) head += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  head += "Server: QuellornHTTP/" QUELLORN_VERSION "\r\n\r\n";
  return head;
}

// A GET whose head carries `lines` header lines of 909 bytes each, CR LF included.
std::string PaddedRequest(std::size_t lines) {
  std::string request = "GET /?pad HTTP/1.1\r\n";
  const std::string line = "X-Pad: " + std::string(900, 'p') + "\r\n";
  for (std::size_t i = 0; i < lines; ++i) request += line;
  return request + "\r\n";
}

bool WaitUntil(const std::function<bool()>& condition) {
  return test_support::PollUntil(condition, 10s, 5ms);
}

// Something a handler waits for and a test opens.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool Wait(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A started server whose handler records every request and answers with `body_`.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetOnCommandGet([this](const HttpRequest& request, HttpResponse& response) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      response.body = body_;
      if (!throw_message_.empty()) throw std::runtime_error(throw_message_);
    });
    server_.SetDefaultPort(0);
    server_.SetActive(true);
    port_ = server_.BoundPort();
    ASSERT_NE(port_, 0);
  }

  void Answer(std::string body, std::string throw_message = "") {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
    throw_message_ = std::move(throw_message);
    requests_.clear();
  }

  std::vector<HttpRequest> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  THttpServer server_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string body_;
  std::string throw_message_;
  std::vector<HttpRequest> requests_;
};

// --- Requests that reach the handler ---------------------------------------------------------

TEST_F(HttpServerTest, AnswersWithFixedHeadAndClosesEveryConnection) {
  const std::string long_target = "/?" + std::string(kMaxLineLength - 15, 'q');  // line: 16384
  struct Case {
    const char* name;
    std::string request;
    bool shutdown_write;
    std::string body;
    std::string throw_message;
    std::string expected_reply;
    std::string method, target, path, query, version;
  };
  const std::vector<Case> cases = {
      {"get", "GET /convert?cmd=listvoice HTTP/1.1\r\nHost: x\r\n\r\n", false, "A|B|C", "",
       Head(5) + "A|B|C", "GET", "/convert?cmd=listvoice", "/convert", "cmd=listvoice", "HTTP/1.1"},
      {"post with length", "POST /p?q=1 HTTP/1.1\r\nContent-Length: 11\r\n\r\ncmd=convert", false,
       "out", "", Head(3) + "out", "POST", "/p?q=1", "/p", "q=1", "HTTP/1.1"},
      {"post to end", "POST / HTTP/1.0\r\n\r\nfirst\r\nsecond", true, "out", "", Head(3) + "out",
       "POST", "/", "/", "", "HTTP/1.0"},
      {"head", "HEAD /?cmd=listvoice HTTP/1.1\r\n\r\n", false, "A|B|C", "", Head(5), "HEAD",
       "/?cmd=listvoice", "/", "cmd=listvoice", "HTTP/1.1"},
      {"empty body", "GET /? HTTP/1.1\r\n\r\n", false, "", "", Head(std::nullopt), "GET", "/?", "/",
       "", "HTTP/1.1"},
      {"blanks and ? in target", "GET /a b?c d?e HTTP/1.1\r\n\r\n", false, "x", "", Head(1) + "x",
       "GET", "/a b?c d?e", "/a b", "c d?e", "HTTP/1.1"},
      {"query undecoded", "GET /?a%20b+c HTTP/1.1\r\n\r\n", false, "x", "", Head(1) + "x", "GET",
       "/?a%20b+c", "/", "a%20b+c", "HTTP/1.1"},
      {"keep-alive asked", "GET /?k HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false, "x", "",
       Head(1) + "x", "GET", "/?k", "/", "k", "HTTP/1.1"},
      {"lower case, basic", "get /?m HTTP/1.1\r\nAuthorization: basic dTpw\r\n\r\n", false, "x", "",
       Head(1) + "x", "get", "/?m", "/", "m", "HTTP/1.1"},
      {"LF only", "GET /?lf HTTP/1.1\nHost: x\n\n", false, "x", "", Head(1) + "x", "GET", "/?lf",
       "/", "lf", "HTTP/1.1"},
      {"longest line", "GET " + long_target + " HTTP/1.1\r\n\r\n", false, "x", "", Head(1) + "x",
       "GET", long_target, "/", long_target.substr(2), "HTTP/1.1"},
      // About 0.9 MiB of head: within the bound with its header records.
      {"large head", PaddedRequest(1000), false, "x", "", Head(1) + "x", "GET", "/?pad", "/", "pad",
       "HTTP/1.1"},
      // What the handler had put in the body before it failed is replaced by the message.
      {"handler throws", "GET /?t HTTP/1.1\r\n\r\n", false, "partial", "engine gone",
       Head(11, "HTTP/1.1 500 Internal Server Error") + "engine gone", "GET", "/?t", "/", "t",
       "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.body, c.throw_message);
    Reply reply = Exchange(port_, c.request, c.shutdown_write);
    EXPECT_EQ(reply.bytes, c.expected_reply);
    EXPECT_TRUE(reply.closed);
    std::vector<HttpRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequest& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.version, c.version);
  }
}

TEST_F(HttpServerTest, KeepsHeadersInArrivalOrder) {
  Answer("x");
  Exchange(port_, "GET / HTTP/1.1\r\nHost:  a.b \r\nX-Two:2\r\nContent-Length: 0\r\n\r\n");
  std::vector<HttpRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  using Header = std::pair<std::string, std::string>;
  EXPECT_EQ(requests[0].headers,
            (std::vector<Header>{{"Host", "a.b"}, {"X-Two", "2"}, {"Content-Length", "0"}}));
}

TEST_F(HttpServerTest, RunsRequestsAtTheSameTime) {
  // The first request can only finish once the second one has reached the handler.
  Gate second_arrived;
  server_.SetOnCommandGet([&](const HttpRequest& request, HttpResponse& response) {
    if (request.query == "first") {
      response.body = second_arrived.Wait(10s) ? "together" : "one after the other";
    } else {
      second_arrived.Open();
      response.body = "second";
    }
  });
  auto first =
      std::async(std::launch::async, [&] { return Exchange(port_, "GET /?first H\r\n\r\n"); });
  EXPECT_EQ(Exchange(port_, "GET /?second H\r\n\r\n").bytes, Head(6) + "second");
  EXPECT_EQ(first.get().bytes, Head(8) + "together");
}

// --- Requests closed without an answer -------------------------------------------------------

TEST_F(HttpServerTest, ClosesWithoutAnswer) {
  struct Case {
    const char* name;
    std::string request;
    bool shutdown_write;
  };
  const std::vector<Case> cases = {
      // Only the request line is sent: the server must not wait for the headers.
      {"PUT", "PUT /?cmd=listvoice HTTP/1.1\r\n", false},
      {"unknown method", "DELETE / HTTP/1.1\r\n", false},
      {"request line without blank", "GET\r\n\r\n", false},
      {"request line of 16385 bytes",
       "GET /?" + std::string(kMaxLineLength - 14, 'q') + " HTTP/1.1\r\n\r\n", false},
      {"header line of 16385 bytes",
       "GET / HTTP/1.1\r\nX: " + std::string(kMaxLineLength - 3 + 1, 'h') + "\r\n\r\n", false},
      // Far beyond the limit and never a line feed: refused without being held in memory.
      {"endless line", "GET /" + std::string(1 << 20, 'q'), false},
      // Beyond the bound of the whole head, in lines that are each short enough.
      {"head past 1 MiB", PaddedRequest(1200), false},
      // Eight megabytes of the shortest headers: refused once their records reach the bound.
      {"two million header lines",
       [] {
         std::string request = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 2'000'000; ++i) request += "a:\r\n";
         return request + "\r\n";
       }(),
       false},
      {"Authorization Bearer", "GET / HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n", false},
      {"Authorization without scheme", "GET / HTTP/1.1\r\nAuthorization:\r\n\r\n", false},
      {"Content-Length not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n1", false},
      {"head cut short", "GET / HTTP/1.1\r\nHost: x\r\n", true},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true},
  };
  Answer("should not be seen");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Exchange(port_, c.request, c.shutdown_write);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_TRUE(reply.closed);
  }
  EXPECT_TRUE(Requests().empty());
  // The server goes on serving.
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.1\r\n\r\n").bytes, Head(18) + "should not be seen");
}

// --- Bodies and silent clients ---------------------------------------------------------------

// A body is read as it arrives and dropped, however large: the answer comes once it has all been
// read, and the server has held none of it (the fault tests watch the memory of the real server).
TEST_F(HttpServerTest, ReadsBodiesOfAnySize) {
  constexpr std::uint64_t kBodySize = std::uint64_t{300} << 20;
  const std::string chunk(1 << 20, 'b');
  struct Case {
    const char* name;
    bool announced;  // by Content-Length; otherwise the body ends where the client stops sending
  };
  for (const auto& [name, announced] : {Case{"Content-Length", true}, Case{"to the end", false}}) {
    SCOPED_TRACE(name);
    Answer("read it");
    Fd client = Connect(port_);
    ASSERT_TRUE(client);
    std::string head = "POST /?big HTTP/1.1\r\n";
    if (announced) head += "Content-Length: " + std::to_string(kBodySize) + "\r\n";
    SendBytes(client.Get(), head + "\r\n");
    for (std::uint64_t sent = 0; sent < kBodySize; sent += chunk.size()) {
      SendBytes(client.Get(), chunk);
    }
    if (!announced) ::shutdown(client.Get(), SHUT_WR);
    EXPECT_EQ(ReadUntilClosed(client.Get()).bytes, Head(7) + "read it");
    std::vector<HttpRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "big");
  }
}

// A client that sends nothing for the read time-out while its request is read is closed without
// an answer, and so is one that takes longer for its whole head or trickles its body; one whose
// head comes in pieces within the time-out is served, and so is one whose handler runs longer
// than the time-out.
TEST(HttpServerReadTimeoutTest, ClosesSilentAndTricklingClientsAndNeverCutsOffAHandler) {
  constexpr auto kTimeout = 1000ms;
  THttpServer server;
  server.SetReadTimeout(kTimeout);
  server.SetOnCommandGet([&](const HttpRequest& request, HttpResponse& response) {
    if (request.query == "slow") std::this_thread::sleep_for(kTimeout * 5 / 2);
    response.body = "answered";
  });
  server.SetDefaultPort(0);
  server.SetActive(true);
  const std::uint16_t port = server.BoundPort();

  struct Case {
    const char* name;
    std::string sent;  // then nothing more
  };
  const std::vector<Case> silent = {
      {"nothing at all", ""},
      {"in the request line", "GET /?cmd=listvoice HT"},
      {"between header lines", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"in the body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
      {"in a body read to the end", "POST / HTTP/1.1\r\n\r\nabc"},
  };
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    Reply reply;
    Clock::duration waited;
  };
  // All at once, so that the test waits out the time-out only once.
  std::vector<std::future<Outcome>> outcomes;
  for (const Case& c : silent) {
    outcomes.push_back(std::async(std::launch::async, [&] {
      Fd client = Connect(port);
      const Clock::time_point start = Clock::now();
      SendBytes(client.Get(), c.sent);
      Reply reply = ReadUntilClosed(client.Get());
      return Outcome{reply, Clock::now() - start};
    }));
  }
  // Sends `pieces` one after another, `pause` apart, for as long as the server takes them.
  auto send_slowly = [&](std::vector<std::string> pieces, Clock::duration pause) {
    return std::async(std::launch::async, [&port, pieces = std::move(pieces), pause] {
      Fd client = Connect(port);
      const Clock::time_point start = Clock::now();
      for (const std::string& piece : pieces) {
        if (::send(client.Get(), piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(pause);
      }
      Reply reply = ReadUntilClosed(client.Get());
      return Outcome{reply, Clock::now() - start};
    });
  };
  auto in_pieces =
      send_slowly({"GET /?pie", "ces HTTP/1.1\r\n", "Host: x\r\n", "\r\n"}, kTimeout / 10);
  std::vector<std::string> head_bytes;
  for (char byte : std::string("GET /?trickle HTTP/1.1\r\n\r\n")) head_bytes.emplace_back(1, byte);
  auto trickled_head = send_slowly(head_bytes, kTimeout / 10);
  std::vector<std::string> body{"POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"};
  body.resize(60, "x");
  auto trickled_body = send_slowly(body, kTimeout / 20);

  EXPECT_EQ(Exchange(port, "GET /?slow HTTP/1.1\r\n\r\n").bytes, Head(8) + "answered");
  EXPECT_EQ(in_pieces.get().reply.bytes, Head(8) + "answered");
  for (auto* trickled : {&trickled_head, &trickled_body}) {
    const Outcome outcome = trickled->get();
    EXPECT_EQ(outcome.reply.bytes, "");
    EXPECT_TRUE(outcome.reply.closed);
    // Cut off once its time was up, not after it had sent everything.
    EXPECT_LT(outcome.waited, kTimeout * 2);
  }
  for (std::size_t i = 0; i < silent.size(); ++i) {
    SCOPED_TRACE(silent[i].name);
    const Outcome outcome = outcomes[i].get();
    EXPECT_EQ(outcome.reply.bytes, "");
    EXPECT_TRUE(outcome.reply.closed);
    // The kernel counts the time-out in timer ticks, which may end a few milliseconds early.
    EXPECT_GE(outcome.waited, kTimeout - 50ms);
  }
}

// --- Start and Stop --------------------------------------------------------------------------

TEST(HttpServerStartTest, ReportsSocketErrorsAndStaysInactive) {
  // Held by us, as another program would: binding the same port must fail.
  const HeldPort holder;
  const std::int32_t used_port = holder.port();

  struct Case {
    std::int32_t port;
    int error_number;
    std::string message;
  };
  const std::vector<Case> cases = {
      {used_port, EADDRINUSE, "Could not bind socket. Address and port are already in use."},
      {65536, EINVAL, "Socket Error # 22\nInvalid argument"},
      {-1, EINVAL, "Socket Error # 22\nInvalid argument"},
  };
  THttpServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    server.SetDefaultPort(c.port);
    try {
      server.SetActive(true);
      ADD_FAILURE() << "no error";
    } catch (const ESocketError& error) {
      EXPECT_EQ(error.what(), c.message);
      EXPECT_EQ(error.ErrorNumber(), c.error_number);
    }
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.BoundPort(), 0);
  }
  // A failed Start leaves nothing behind: the next one, on a free port, serves.
  server.SetDefaultPort(0);
  server.SetActive(true);
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(Exchange(server.BoundPort(), "GET / HTTP/1.1\r\n\r\n").bytes, Head(std::nullopt));
}

TEST(HttpServerStartTest, StartsAgainOnTheCurrentDefaultPort) {
  THttpServer server;
  server.SetOnCommandGet([](const HttpRequest&, HttpResponse& response) { response.body = "up"; });
  EXPECT_FALSE(server.Active());
  server.SetActive(false);  // stopping a stopped server does nothing
  EXPECT_FALSE(server.Active());

  server.SetDefaultPort(0);
  server.SetActive(true);
  const std::uint16_t first_port = server.BoundPort();
  server.SetActive(true);  // already active: same socket
  EXPECT_EQ(server.BoundPort(), first_port);
  EXPECT_EQ(Exchange(first_port, "GET / H\r\n\r\n").bytes, Head(2) + "up");
  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  EXPECT_FALSE(Connect(first_port)) << "still listening after Stop";

  // The connection served above lingers in TIME-WAIT on the port; a restart binds past it.
  server.SetDefaultPort(first_port);
  server.SetActive(true);
  EXPECT_EQ(Exchange(first_port, "GET / H\r\n\r\n").bytes, Head(2) + "up");
  server.SetActive(false);

  const std::uint16_t second_port = FreePort();
  server.SetDefaultPort(second_port);
  EXPECT_EQ(server.DefaultPort(), second_port);
  server.SetActive(true);
  EXPECT_EQ(server.BoundPort(), second_port);
  EXPECT_EQ(Exchange(second_port, "GET / H\r\n\r\n").bytes, Head(2) + "up");
}

// A handler's own status and content type; a handler that sets neither gets 200 and text/html
// (the conversion port's answers, above).
TEST(HttpServerAnswerTest, SendsTheHandlersStatusAndContentType) {
  THttpServer server;
  server.SetOnCommandGet([](const HttpRequest& request, HttpResponse& response) {
    if (request.path == "/gone") response = {"no\n", 404, "text/plain; charset=utf-8"};
    if (request.path == "/odd") response = {"", 299, ""};
  });
  server.SetDefaultPort(0);
  server.SetActive(true);
  const std::string server_line = "Server: QuellornHTTP/" QUELLORN_VERSION "\r\n\r\n";
  EXPECT_EQ(Exchange(server.BoundPort(), "GET /gone HTTP/1.1\r\n\r\n").bytes,
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nContent-Length: 3\r\n" +
                server_line + "no\n");
  EXPECT_EQ(Exchange(server.BoundPort(), "HEAD /gone HTTP/1.1\r\n\r\n").bytes,
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nContent-Length: 3\r\n" +
                server_line);
  EXPECT_EQ(Exchange(server.BoundPort(), "GET /odd HTTP/1.1\r\n\r\n").bytes,
            Head(std::nullopt, "HTTP/1.1 299 Unknown"));
}

// A connection to [::1]:`port`, or an invalid Fd when nothing accepts it there.
Fd ConnectIpv6Loopback(std::uint16_t port) {
  Fd socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return {};
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  const timeval limit{10, 0};
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return socket;
}

bool HasIpv6Loopback() {
  Fd socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return socket &&
         ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The address the listening socket binds: one IPv4 address, one IPv6 address (its clients'
// addresses in brackets), or none that is an address at all.
TEST(HttpServerStartTest, ListensOnTheAddressItIsGiven) {
  std::string peer;
  std::mutex mutex;
  THttpServer server;
  server.SetOnCommandGet([&](const HttpRequest& request, HttpResponse& response) {
    std::lock_guard lock(mutex);
    peer = request.peer;
    response.body = "up";
  });
  server.SetDefaultPort(0);
  server.SetBindAddress("127.0.0.1");
  server.SetActive(true);
  EXPECT_EQ(Exchange(server.BoundPort(), "GET / H\r\n\r\n").bytes, Head(2) + "up");
  EXPECT_TRUE(peer.starts_with("127.0.0.1:")) << peer;
  server.SetActive(false);

  server.SetBindAddress("localhost");
  try {
    server.SetActive(true);
    ADD_FAILURE() << "no error";
  } catch (const ESocketError& error) {
    EXPECT_EQ(error.ErrorNumber(), EINVAL);
  }
  EXPECT_FALSE(server.Active());

  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  server.SetBindAddress("::1");
  server.SetActive(true);
  const std::uint16_t port = server.BoundPort();
  ASSERT_NE(port, 0);
  // IPv6 alone: nothing listens on the IPv4 side of the port.
  EXPECT_FALSE(test_support::Accepts(port));
  Fd client = ConnectIpv6Loopback(port);
  ASSERT_TRUE(client);
  SendBytes(client.Get(), "GET / H\r\n\r\n");
  EXPECT_EQ(ReadUntilClosed(client.Get()).bytes, Head(2) + "up");
  std::lock_guard lock(mutex);
  EXPECT_EQ(peer.substr(0, 6), "[::1]:") << peer;
}

TEST(HttpServerStopTest, ClosesIdleConnections) {
  THttpServer server;
  server.SetDefaultPort(0);
  server.SetActive(true);
  std::vector<Fd> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(Connect(server.BoundPort()));
  // One that is halfway through its head, blocked in the middle of a line.
  clients.push_back(Connect(server.BoundPort()));
  SendBytes(clients.back().Get(), "GET /?cmd=listvoice HTTP/1.1\r\nHos");
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == clients.size(); }));

  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.ConnectionCount(), 0u);
  for (const Fd& client : clients) {
    Reply reply = ReadUntilClosed(client.Get());
    EXPECT_EQ(reply.bytes, "");
    EXPECT_TRUE(reply.closed);
  }
}

TEST(HttpServerStopTest, DestructorClosesConnectionsAndReturns) {
  Fd client;
  {
    THttpServer server;
    server.SetDefaultPort(0);
    server.SetActive(true);
    client = Connect(server.BoundPort());
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));
  }
  EXPECT_TRUE(ReadUntilClosed(client.Get()).closed);
}

// A started server whose handler holds each request until `release` opens, then answers with
// `body` and opens `finished`.
struct HoldingServer {
  explicit HoldingServer(std::string answer) : body(std::move(answer)) {
    server.SetOnCommandGet([this](const HttpRequest&, HttpResponse& response) {
      entered.Open();
      release.Wait();
      response.body = body;
      finished.Open();
    });
    server.SetDefaultPort(0);
    server.SetActive(true);
  }

  // A client that has sent a request; `entered` opens once the handler holds it.
  Fd SendRequest() const {
    Fd client = Connect(server.BoundPort());
    SendBytes(client.Get(), "GET /?cmd=convert HTTP/1.1\r\n\r\n");
    return client;
  }

  Gate entered, release, finished;
  const std::string body;
  THttpServer server;  // last, so that it stops and joins its handlers while the gates still stand
};

TEST(HttpServerStopTest, TimesOutOnABusyHandlerAndStopsOnceItEnds) {
  HoldingServer holding("late");
  THttpServer& server = holding.server;
  Fd client = holding.SendRequest();
  ASSERT_TRUE(holding.entered.Wait());

  try {
    server.SetActive(false);  // about 5 seconds
    ADD_FAILURE() << "Stop did not time out";
  } catch (const ETerminateThreadTimeout& error) {
    EXPECT_STREQ(error.what(), "Terminate Thread Timeout");
  }
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(server.ConnectionCount(), 1u);
  // Stop closed the connection; the client gets no answer.
  Reply reply = ReadUntilClosed(client.Get());
  EXPECT_EQ(reply.bytes, "");
  EXPECT_TRUE(reply.closed);

  holding.release.Open();
  ASSERT_TRUE(holding.finished.Wait());  // the handler ran to its end although its client was gone
  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST(HttpServerStopTest, HandlerRunsToItsEndWhenTheClientLeft) {
  // Larger than a socket buffer, so the writes meet the closed peer (EPIPE, never SIGPIPE).
  HoldingServer holding(std::string(4 << 20, 'x'));
  THttpServer& server = holding.server;
  {
    Fd client = holding.SendRequest();
    ASSERT_TRUE(holding.entered.Wait());
  }
  holding.release.Open();  // the client has left
  ASSERT_TRUE(holding.finished.Wait());
  EXPECT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }));
  server.SetActive(false);
  EXPECT_FALSE(server.Active());
}

// --- Threads ---------------------------------------------------------------------------------

// A thread whose connection has ended takes the next one, and ends after a while without one,
// or at once when the server stops.
TEST(HttpServerThreadTest, ThreadsServeOneConnectionAfterAnotherAndEndWhenIdle) {
  constexpr int kTogether = 8;
  const int before = ThreadCount(::getpid());
  THttpServer server;
  std::mutex mutex;
  std::condition_variable arrived;
  int waiting = 0;
  std::set<std::thread::id> threads_seen;
  server.SetOnCommandGet([&](const HttpRequest& request, HttpResponse& response) {
    std::unique_lock lock(mutex);
    threads_seen.insert(std::this_thread::get_id());
    if (request.query == "together") {
      // Each waits until all have come, so that each has a thread of its own at that moment.
      ++waiting;
      arrived.notify_all();
      arrived.wait_for(lock, 10s, [&] { return waiting % kTogether == 0; });
    }
    response.body = "ok";
  });
  server.SetDefaultPort(0);
  server.SetActive(true);
  const std::uint16_t port = server.BoundPort();
  auto all_at_once = [&] {
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < kTogether; ++i) {
      replies.push_back(std::async(std::launch::async,
                                   [&] { return Exchange(port, "GET /?together H\r\n\r\n"); }));
    }
    for (auto& reply : replies) EXPECT_EQ(reply.get().bytes, Head(2) + "ok");
  };

  constexpr int kOneAfterAnother = 30;
  for (int i = 0; i < kOneAfterAnother; ++i) {
    EXPECT_EQ(Exchange(port, "GET /?next H\r\n\r\n").bytes, Head(2) + "ok");
  }
  // A few when a client was quicker to come back than the thread to be free; not one each.
  EXPECT_LT(threads_seen.size(), kOneAfterAnother / 3u);

  all_at_once();
  EXPECT_GE(ThreadCount(::getpid()), before + 1 + kTogether) << "threads ended at once";
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount(::getpid()) == before + 1; }))
      << "idle threads did not end; " << ThreadCount(::getpid()) - before << " beside the test's";

  all_at_once();
  server.SetActive(false);  // the threads are waiting for more: Stop ends them without a time-out
  EXPECT_FALSE(server.Active());
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount(::getpid()) == before; }))
      << ThreadCount(::getpid()) - before << " threads left after Stop";
}

// A connection thread that cannot be created: in a child process whose thread limit is then
// lowered, that one connection is closed and the server serves the next one once threads can
// be made again. Root is exempt from the limit, so the child gives up root first.
TEST(HttpServerStartTest, ClosesAConnectionWhoseThreadCannotBeCreated) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(77);
    }
    int code = 0;
    {
      THttpServer server;
      server.SetOnCommandGet([](const HttpRequest&, HttpResponse& r) { r.body = "ok"; });
      server.SetDefaultPort(0);
      server.SetActive(true);
      rlimit saved{};
      ::getrlimit(RLIMIT_NPROC, &saved);
      rlimit none = saved;
      none.rlim_cur = 0;
      if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(77);
      Reply refused = Exchange(server.BoundPort(), "GET / HTTP/1.1\r\n\r\n");
      if (!refused.bytes.empty() || !refused.closed) code = 1;
      ::setrlimit(RLIMIT_NPROC, &saved);
      if (Exchange(server.BoundPort(), "GET / HTTP/1.1\r\n\r\n").bytes != Head(2) + "ok") {
        code |= 2;
      }
      server.SetActive(false);
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop privileges or lower the limit";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered or left open; 2: did not serve afterwards";
}

}  // namespace
}  // namespace quellorn::http
