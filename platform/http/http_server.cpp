#include "platform/http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "common/ascii.h"
#include "common/error_text.h"
#include "common/errors.h"

namespace quellorn::http {
namespace {

constexpr auto kStopLookInterval = std::chrono::milliseconds(250);
constexpr int kStopLooks = 20;
// After shedding a connection, how long the listener waits for its descriptor to be closed.
constexpr auto kShedWait = std::chrono::milliseconds(1);

// What is still waiting to be read after the answer is discarded, up to this much, so that
// closing does not reset the connection under a client that sent more than one request.
constexpr std::size_t kDrainLimit = 65536;

std::string SocketErrorText(int error_number) {
  if (error_number == EADDRINUSE) {
    return "Could not bind socket. Address and port are already in use.";
  }
  return "Socket Error # " + std::to_string(error_number) + "\n" + ErrorText(error_number);
}

[[noreturn]] void ThrowSocketError(int error_number) {
  throw ESocketError(SocketErrorText(error_number), error_number);
}

std::string PeerOf(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return {};
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return {};
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return {};
}

// The socket address to bind: `address` (empty for every IPv4 one) and `port`. False for an
// address that is neither IPv4 nor IPv6.
bool BindAddressOf(const std::string& address, std::uint16_t port, sockaddr_storage& out,
                   socklen_t& length) {
  out = {};
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  if (address.empty()) {
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    length = sizeof v6;
    return true;
  } else {
    return false;
  }
  v4.sin_port = htons(port);
  length = sizeof v4;
  return true;
}

std::uint16_t PortOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

void DrainPending(int socket) {
  char chunk[4096];
  std::size_t drained = 0;
  while (drained < kDrainLimit) {
    ssize_t got = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
}

}  // namespace

THttpServer::THttpServer() = default;

THttpServer::~THttpServer() {
  try {
    Stop();
  } catch (...) {
    // A handler still runs; connections_ waits for it as it goes.
  }
  if (listener_.joinable()) listener_.join();
}

void THttpServer::SetDefaultPort(std::int32_t port) {
  std::lock_guard lock(mutex_);
  default_port_ = port;
}

std::int32_t THttpServer::DefaultPort() const {
  std::lock_guard lock(mutex_);
  return default_port_;
}

void THttpServer::SetBindAddress(std::string address) {
  std::lock_guard lock(mutex_);
  bind_address_ = std::move(address);
}

void THttpServer::SetListenBacklog(int backlog) {
  std::lock_guard lock(mutex_);
  listen_backlog_ = backlog;
}

void THttpServer::SetActive(bool active) {
  if (active) {
    Start();
  } else {
    Stop();
  }
}

bool THttpServer::Active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void THttpServer::SetOnCommandGet(CommandGetHandler handler) {
  std::lock_guard lock(mutex_);
  on_command_get_ = std::move(handler);
}

void THttpServer::SetReadTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  read_timeout_ = timeout;
}

std::uint16_t THttpServer::BoundPort() const {
  std::lock_guard lock(mutex_);
  return bound_port_;
}

std::size_t THttpServer::ConnectionCount() const { return connections_.Count(); }

std::uint64_t THttpServer::ShedCount() const { return connections_.ShedTotal(); }

void THttpServer::SetOnRefused(RefusalHandler handler) {
  std::lock_guard lock(mutex_);
  on_refused_ = std::move(handler);
}

void THttpServer::ReportShed(std::uint64_t shed_before) {
  RefusalHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = on_refused_;
  }
  if (!handler) return;
  for (std::uint64_t shed = connections_.ShedTotal(); shed_before < shed; ++shed_before) {
    handler(RequestRefusal::kNone, true);
  }
}

void THttpServer::Start() {
  std::lock_guard control(control_mutex_);
  std::int32_t port;
  std::string bind_address;
  int backlog;
  {
    std::lock_guard lock(mutex_);
    if (active_) return;
    port = default_port_;
    bind_address = bind_address_;
    backlog = listen_backlog_;
  }
  if (port < 0 || port > 65535) ThrowSocketError(EINVAL);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!BindAddressOf(bind_address, static_cast<std::uint16_t>(port), address, length)) {
    ThrowSocketError(EINVAL);
  }

  Fd socket(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) ThrowSocketError(errno);
  // The server closes every connection first, so each one it served leaves a TIME-WAIT entry
  // on its port for a minute. Windows binds past those; Linux does so only with SO_REUSEADDR,
  // which here still refuses a port that another socket listens on or holds without it: a
  // restart right after serving works, and a port in use is still reported as in use.
  const int reuse = 1;
  if (::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    ThrowSocketError(errno);
  }
  // "::" means the IPv6 addresses alone, whatever the system's default: an address that is
  // named is the only kind listened on.
  const int v6_only = 1;
  if (address.ss_family == AF_INET6 &&
      ::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0) {
    ThrowSocketError(errno);
  }
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ThrowSocketError(errno);
  }
  if (::listen(socket.Get(), backlog) != 0) ThrowSocketError(errno);
  length = sizeof address;
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ThrowSocketError(errno);
  }

  stopping_ = false;
  listen_socket_ = std::move(socket);
  // Not active: the last Stop saw every thread end.
  connections_.Resume();
  try {
    listener_ = std::thread(&THttpServer::ListenLoop, this);
  } catch (const std::system_error& error) {
    listen_socket_.Close();
    ThrowSocketError(error.code().value());
  }
  std::lock_guard lock(mutex_);
  active_ = true;
  bound_port_ = PortOf(address);
}

void THttpServer::Stop() {
  std::lock_guard control(control_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!active_) return;
  }

  // A Stop that timed out has already closed the listening side; the next one only waits.
  if (listen_socket_) {
    stopping_ = true;
    // shutdown() wakes the blocked accept(); the descriptor is closed only once the listener
    // thread has been joined, so its number cannot be reused under that thread.
    ::shutdown(listen_socket_.Get(), SHUT_RDWR);
    if (listener_.joinable()) listener_.join();
    listen_socket_.Close();
    std::lock_guard lock(mutex_);
    bound_port_ = 0;
  }

  if (!connections_.WindDown(kStopLooks, kStopLookInterval)) throw ETerminateThreadTimeout();
  std::lock_guard lock(mutex_);
  active_ = false;
}

void THttpServer::ListenLoop() {
  for (;;) {
    int accepted = ::accept4(listen_socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) {
      const std::uint64_t shed_before = connections_.ShedTotal();
      connections_.Hand(Fd(accepted));
      ReportShed(shed_before);
      continue;
    }
    if (stopping_) return;
    switch (errno) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: {
        // Out of descriptors or memory: the pending connection stays queued. A silent client
        // gives way to it; with none, try again shortly instead of spinning.
        const std::uint64_t shed_before = connections_.ShedTotal();
        const bool shed = connections_.ShedSilentConnection();
        ReportShed(shed_before);
        std::this_thread::sleep_for(shed ? kShedWait : std::chrono::milliseconds(50));
        continue;
      }
      default:
        return;
    }
  }
}

void THttpServer::Respond(int socket, const std::function<void()>& request_read) {
  CommandGetHandler handler;
  RefusalHandler on_refused;
  std::chrono::milliseconds read_timeout;
  {
    std::lock_guard lock(mutex_);
    handler = on_command_get_;
    on_refused = on_refused_;
    read_timeout = read_timeout_;
  }
  RequestRefusal refusal = RequestRefusal::kNone;
  std::optional<HttpRequest> request = ReadRequest(socket, read_timeout, &refusal);
  request_read();
  if (!request) {
    if (refusal != RequestRefusal::kNone && on_refused) on_refused(refusal, false);
    return;
  }
  request->peer = PeerOf(socket);

  HttpResponse response;
  try {
    if (handler) handler(*request, response);
  } catch (const std::exception& error) {
    response = {error.what(), 500, {}};
  } catch (...) {
    response = {{}, 500, {}};
  }

  // When the client has left, the write fails and the answer is dropped.
  const ResponseBody response_body = EqualsIgnoringAsciiCase(request->method, "HEAD")
                                         ? ResponseBody::kLeftOut
                                         : ResponseBody::kSent;
  if (!SendAll(socket, FormatResponse(response.status, ReasonPhrase(response.status), response.body,
                                      response_body, response.content_type))) {
    return;
  }
  ::shutdown(socket, SHUT_WR);
  DrainPending(socket);
}

}  // namespace quellorn::http
