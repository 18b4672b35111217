#pragma once

// THttpServer: the speech server's HTTP front end. One listening socket (every IPv4 address
// unless another address is set), one listener thread, and a thread for each accepted connection
// for as long as it lasts (ConnectionThreads); each connection carries one request, which goes to
// the OnCommandGet handler, and is then closed.
//
// Safe to use from several threads: Start and Stop are serialised; the handler runs on the
// connection threads, several at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/fd.h"
#include "platform/http/connection_threads.h"
#include "platform/http/http_exchange.h"

namespace quellorn::http {

using CommandGetHandler = std::function<void(const HttpRequest&, HttpResponse&)>;
// Told of each connection closed without an answer because of what its client did or did not
// send, and of each one shed for a newer client (kNone then); on the thread that noticed it.
// Must not throw.
using RefusalHandler = std::function<void(RequestRefusal refusal, bool shed)>;

class THttpServer {
 public:
  THttpServer();
  // Stops without throwing and waits for every thread, however long a handler takes.
  ~THttpServer();

  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // The port the next Start binds; 0 lets the system pick one (see BoundPort).
  void SetDefaultPort(std::int32_t port);
  std::int32_t DefaultPort() const;
  // The address the next Start binds: an IPv4 or IPv6 address without brackets ("127.0.0.1",
  // "::1", "::" for every IPv6 address and no IPv4 one); "" for every IPv4 address, the default.
  void SetBindAddress(std::string address);
  // How many connections the system may hold for the next Start's listener before it accepts
  // them (listen()'s backlog, capped by the system); 15 unless set. Past it a client's connection
  // is retried after a second or more, so a port that many clients reach at once wants more.
  void SetListenBacklog(int backlog);

  // true: bind, listen and accept (ESocketError on failure, the server staying inactive).
  // false: stop listening, close every connection and wait up to about 5 seconds for the
  // connection threads (ETerminateThreadTimeout, the server staying active). Setting the
  // current state again does nothing.
  void SetActive(bool active);
  bool Active() const;

  // Called once per request on the connection's thread. A handler that throws gets status 500
  // with the exception's message as the body.
  void SetOnCommandGet(CommandGetHandler handler);
  // Set before the server starts.
  void SetOnRefused(RefusalHandler handler);

  // How long a connection may send nothing while its request is being read before it is
  // closed; a minute unless set. A running handler is never cut off. Applies to the requests
  // read from then on.
  void SetReadTimeout(std::chrono::milliseconds timeout);

  // The port actually listened on; 0 while not listening.
  std::uint16_t BoundPort() const;

  // Connections accepted and not yet closed, each with its thread.
  std::size_t ConnectionCount() const;
  // Connections shed so that newer clients got a descriptor, since the server was made.
  std::uint64_t ShedCount() const;

 private:
  void Start();
  void Stop();
  void ListenLoop();
  void Respond(int socket, const std::function<void()>& request_read);
  void ReportShed(std::uint64_t shed_before);

  std::mutex control_mutex_;  // serialises Start and Stop

  mutable std::mutex mutex_;  // guards everything below
  std::int32_t default_port_ = 0;
  std::string bind_address_;
  int listen_backlog_ = 15;
  bool active_ = false;
  CommandGetHandler on_command_get_;
  RefusalHandler on_refused_;
  std::chrono::milliseconds read_timeout_ = std::chrono::minutes(1);
  std::uint16_t bound_port_ = 0;
  // Written by Start and Stop only (under control_mutex_); the listener thread reads the
  // descriptor number, which stays open until that thread has been joined.
  Fd listen_socket_;
  std::thread listener_;
  std::atomic<bool> stopping_{false};

  // Last, so that it goes first: its threads run Respond, which uses the members above.
  ConnectionThreads connections_{[this](int socket, const std::function<void()>& request_read) {
    Respond(socket, request_read);
  }};
};

}  // namespace quellorn::http
