#include "tests/support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>

namespace quellorn::test_support {
namespace {

sockaddr_in Address(std::uint32_t host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

}  // namespace

quellorn::Fd ConnectLoopback(std::uint16_t port, std::chrono::seconds receive_timeout) {
  quellorn::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return socket;
  timeval timeout{static_cast<time_t>(receive_timeout.count()), 0};
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const sockaddr_in address = Address(INADDR_LOOPBACK, port);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return socket;
}

void SendBytes(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

Reply ReadUntilClosed(int socket) {
  Reply reply;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
    if (got > 0) {
      reply.bytes.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    reply.closed = got == 0 || errno == ECONNRESET;
    return reply;
  }
}

std::string GetRequest(std::string_view query) {
  return "GET /?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::optional<std::string> HttpGet(std::uint16_t port, std::string_view query,
                                   std::chrono::seconds receive_timeout) {
  quellorn::Fd socket = ConnectLoopback(port, receive_timeout);
  if (!socket) return std::nullopt;
  SendBytes(socket.Get(), GetRequest(query));
  const Reply reply = ReadUntilClosed(socket.Get());
  if (!reply.closed || !reply.bytes.starts_with("HTTP/1.1 200 OK\r\n")) return std::nullopt;
  const std::size_t end_of_head = reply.bytes.find("\r\n\r\n");
  if (end_of_head == std::string::npos) return std::nullopt;
  std::string body = reply.bytes.substr(end_of_head + 4);
  // A body cut short by a dying server is no answer.
  const std::string_view head = std::string_view(reply.bytes).substr(0, end_of_head + 2);
  const std::size_t length_at = head.find("\r\nContent-Length: ");
  std::size_t announced = 0;
  if (length_at != std::string_view::npos) {
    const char* digits = head.data() + length_at + 18;
    std::from_chars(digits, head.data() + head.size(), announced);
  }
  if (announced != body.size()) return std::nullopt;
  return body;
}

std::uint16_t FreePort() { return HeldPort().port(); }

HeldPort::HeldPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = Address(INADDR_ANY, 0);
  socklen_t length = sizeof address;
  if (::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_.Get(), 1) != 0 ||
      ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
}

bool Accepts(std::uint16_t port) { return ConnectLoopback(port).Valid(); }

}  // namespace quellorn::test_support
