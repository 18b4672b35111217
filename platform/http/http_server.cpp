#include "platform/http/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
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

constexpr int kListenBacklog = 15;
constexpr auto kStopLookInterval = std::chrono::milliseconds(250);
constexpr int kStopLooks = 20;
// How long a thread whose connection has ended waits for the next one before it ends. Under
// load the next comes within microseconds; a few seconds bridge short pauses between bursts.
constexpr auto kIdleWait = std::chrono::seconds(2);
// The descriptors of the open-files limit that connections leave to everything else: the text
// and audio files, the voice workers' sockets and spools of the conversions running.
constexpr std::size_t kMinimumDescriptorReserve = 64;
// After shedding a connection, how long the listener waits for its descriptor to be closed.
constexpr auto kShedWait = std::chrono::milliseconds(1);

std::size_t ConnectionLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserve = std::max(kMinimumDescriptorReserve, descriptors / 4);
  return descriptors > reserve ? descriptors - reserve : 1;
}

// How long the connection has received nothing, by the kernel's account: since it was
// accepted, or since its last byte.
std::uint32_t SilentMilliseconds(int socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_last_data_recv;
}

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
    // A handler still runs; the wait below is for it.
  }
  if (listener_.joinable()) listener_.join();
  std::thread last;
  {
    std::unique_lock lock(mutex_);
    winding_down_ = true;
    for (const auto& worker : idle_) worker->wake.notify_one();
    worker_ended_.wait(lock, [this] { return workers_.empty(); });
    last = std::move(last_ended_);
  }
  if (last.joinable()) last.join();
}

void THttpServer::SetDefaultPort(std::int32_t port) {
  std::lock_guard lock(mutex_);
  default_port_ = port;
}

std::int32_t THttpServer::DefaultPort() const {
  std::lock_guard lock(mutex_);
  return default_port_;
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

std::size_t THttpServer::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void THttpServer::Start() {
  std::lock_guard control(control_mutex_);
  std::int32_t port;
  {
    std::lock_guard lock(mutex_);
    if (active_) return;
    port = default_port_;
    // Not active: the last Stop saw every thread end.
    winding_down_ = false;
  }
  if (port < 0 || port > 65535) ThrowSocketError(EINVAL);

  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) ThrowSocketError(errno);
  // The server closes every connection first, so each one it served leaves a TIME-WAIT entry
  // on its port for a minute. Windows binds past those; Linux does so only with SO_REUSEADDR,
  // which here still refuses a port that another socket listens on or holds without it: a
  // restart right after serving works, and a port in use is still reported as in use.
  const int reuse = 1;
  if (::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    ThrowSocketError(errno);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ThrowSocketError(errno);
  }
  if (::listen(socket.Get(), kListenBacklog) != 0) ThrowSocketError(errno);
  socklen_t length = sizeof address;
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ThrowSocketError(errno);
  }

  stopping_ = false;
  listen_socket_ = std::move(socket);
  {
    std::lock_guard lock(mutex_);
    connection_limit_ = ConnectionLimit();
  }
  try {
    listener_ = std::thread(&THttpServer::ListenLoop, this);
  } catch (const std::system_error& error) {
    listen_socket_.Close();
    ThrowSocketError(error.code().value());
  }
  std::lock_guard lock(mutex_);
  active_ = true;
  bound_port_ = ntohs(address.sin_port);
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

  {
    // A thread closes its connection only after clearing `socket` under mutex_, so every number
    // seen here is still that connection's. shutdown() ends a blocked read or write at once; a
    // handler that is running goes on and its answer is lost. Waiting threads end at once.
    std::lock_guard lock(mutex_);
    winding_down_ = true;
    for (const auto& worker : workers_) {
      if (worker->socket >= 0) ::shutdown(worker->socket, SHUT_RDWR);
    }
    for (const auto& worker : idle_) worker->wake.notify_one();
  }

  for (int look = 0; look < kStopLooks; ++look) {
    std::this_thread::sleep_for(kStopLookInterval);
    std::thread last;
    {
      std::lock_guard lock(mutex_);
      if (!workers_.empty()) continue;
      last = std::move(last_ended_);
    }
    // Every other thread was joined by the one that ended after it.
    if (last.joinable()) last.join();
    std::lock_guard lock(mutex_);
    active_ = false;
    return;
  }
  throw ETerminateThreadTimeout();
}

void THttpServer::ListenLoop() {
  for (;;) {
    int accepted = ::accept4(listen_socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) {
      Accepted(Fd(accepted));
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
        bool shed;
        {
          std::lock_guard lock(mutex_);
          shed = ShedSilentConnection();
        }
        std::this_thread::sleep_for(shed ? kShedWait : std::chrono::milliseconds(50));
        continue;
      }
      default:
        return;
    }
  }
}

void THttpServer::Accepted(Fd socket) {
  std::shared_ptr<Worker> waiting;
  {
    std::lock_guard lock(mutex_);
    ++connections_;
    if (connections_ > connection_limit_) ShedSilentConnection();
    if (idle_.empty()) {
      StartWorker(std::move(socket));
      return;
    }
    // The thread that finished last, whose stack is the likeliest to be warm; those that have
    // waited longest run out their wait when fewer threads are needed.
    waiting = std::move(idle_.back());
    idle_.pop_back();
    waiting->socket = socket.Get();
    waiting->awaiting_head = true;
    waiting->shed = false;
    waiting->handed = std::move(socket);
  }
  // Outside the lock, so that the worker does not wake only to wait for it.
  waiting->wake.notify_one();
}

void THttpServer::StartWorker(Fd socket) {
  auto self = workers_.insert(workers_.end(), std::make_shared<Worker>());
  (*self)->socket = socket.Get();
  (*self)->awaiting_head = true;
  try {
    // Made under the lock, so that the thread finds its record complete.
    (*self)->thread = std::thread(&THttpServer::Work, this, self, std::move(socket));
  } catch (const std::exception&) {
    // No thread for this client: its socket went with the thread's arguments and is closed by
    // now (or is closed on return); the server goes on accepting.
    workers_.erase(self);
    --connections_;
  }
}

void THttpServer::Work(WorkerList::iterator self, Fd socket) {
  for (;;) {
    Serve(**self, std::move(socket));
    std::unique_lock lock(mutex_);
    socket = AwaitConnection(lock, *self);
    if (!socket) {
      std::thread previous = Retire(self);
      lock.unlock();
      if (previous.joinable()) previous.join();
      return;
    }
  }
}

void THttpServer::Serve(Worker& self, Fd socket) {
  try {
    Respond(self, socket.Get());
  } catch (...) {
    // Nothing may leave a connection thread; the connection is closed below either way.
  }
  {
    std::lock_guard lock(mutex_);
    self.socket = -1;
    --connections_;
  }
  // Stop no longer sees the number, so it may be closed, and reused, outside the lock.
  socket.Close();
}

Fd THttpServer::AwaitConnection(std::unique_lock<std::mutex>& lock,
                                const std::shared_ptr<Worker>& self) {
  if (winding_down_) return {};
  idle_.push_back(self);
  self->wake.wait_for(lock, kIdleWait, [&] { return self->handed.Valid() || winding_down_; });
  // A handed connection took the worker out of idle_ already.
  if (!self->handed) idle_.erase(std::find(idle_.begin(), idle_.end(), self));
  return std::move(self->handed);
}

bool THttpServer::ShedSilentConnection() {
  Worker* silent = nullptr;
  std::uint32_t longest = 0;
  for (const auto& worker : workers_) {
    if (worker->socket < 0) continue;
    if (worker->shed) return true;  // its descriptor is about to be free
    if (!worker->awaiting_head) continue;
    const std::uint32_t silence = SilentMilliseconds(worker->socket);
    if (silent == nullptr || silence > longest) {
      silent = worker.get();
      longest = silence;
    }
  }
  if (silent == nullptr) return false;
  // Its thread sees the end of the connection and closes it; the number stays valid until
  // then, since that thread clears it under this lock first.
  ::shutdown(silent->socket, SHUT_RDWR);
  silent->shed = true;
  return true;
}

std::thread THttpServer::Retire(WorkerList::iterator self) {
  std::thread own = std::move((*self)->thread);
  workers_.erase(self);
  worker_ended_.notify_all();
  return std::exchange(last_ended_, std::move(own));
}

void THttpServer::Respond(Worker& self, int socket) {
  CommandGetHandler handler;
  std::chrono::milliseconds read_timeout;
  {
    std::lock_guard lock(mutex_);
    handler = on_command_get_;
    read_timeout = read_timeout_;
  }
  std::optional<HttpRequest> request = ReadRequest(socket, read_timeout);
  {
    std::lock_guard lock(mutex_);
    self.awaiting_head = false;
  }
  if (!request) return;

  HttpResponse response;
  int status = 200;
  const char* reason = "OK";
  try {
    if (handler) handler(*request, response);
  } catch (const std::exception& error) {
    status = 500;
    reason = "Internal Server Error";
    response.body = error.what();
  } catch (...) {
    status = 500;
    reason = "Internal Server Error";
    response.body.clear();
  }

  // When the client has left, the write fails and the answer is dropped.
  const ResponseBody response_body = EqualsIgnoringAsciiCase(request->method, "HEAD")
                                         ? ResponseBody::kLeftOut
                                         : ResponseBody::kSent;
  if (!SendAll(socket, FormatResponse(status, reason, response.body, response_body))) {
    return;
  }
  ::shutdown(socket, SHUT_WR);
  DrainPending(socket);
}

}  // namespace quellorn::http
