#pragma once

// The client's side of tests that talk to a server over 127.0.0.1: plain sockets, so that a test
// can also do what a well-behaved HTTP client never would (send nothing, leave halfway, reset).
// Free functions on descriptors the caller owns; safe to use from several threads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace quellorn::test_support {

// A connection to 127.0.0.1:`port`, or an invalid Fd when nothing accepts it. Reads on it time
// out after `receive_timeout`, so a server that never answers fails the test instead of hanging
// it.
quellorn::Fd ConnectLoopback(std::uint16_t port,
                             std::chrono::seconds receive_timeout = std::chrono::seconds(120));

// Sends every byte it can; errors are ignored, since a server may close while a refused request
// is still being sent.
void SendBytes(int socket, std::string_view bytes);

struct Reply {
  std::string bytes;
  bool closed = false;  // the server ended the connection (FIN or reset), not our time-out
};

// Everything the server sends until it closes the connection or the receive time-out passes.
Reply ReadUntilClosed(int socket);

// The request line of a GET for "/?" followed by `query`, with the empty line that ends the head.
std::string GetRequest(std::string_view query);

// A whole GET exchange on a connection of its own: the body of a "200 OK" answer, or nothing when
// the connection failed, the server closed without a complete answer, or it answered otherwise.
std::optional<std::string> HttpGet(
    std::uint16_t port, std::string_view query,
    std::chrono::seconds receive_timeout = std::chrono::seconds(120));

// A port that nothing listened on a moment ago.
std::uint16_t FreePort();

// A port held as another program would hold it: a socket listening on every IPv4 address, at a
// port the system chose, for as long as the object lives.
class HeldPort {
 public:
  HeldPort();
  // 0 when no port could be held.
  std::uint16_t port() const { return port_; }

 private:
  quellorn::Fd socket_;
  std::uint16_t port_ = 0;
};

// True when something accepts a connection on 127.0.0.1:`port`.
bool Accepts(std::uint16_t port);

}  // namespace quellorn::test_support
