#pragma once

// THttpServer: the speech server's HTTP front end. One listening IPv4 socket, one listener
// thread, one thread per accepted connection; each connection carries one request, which goes to
// the OnCommandGet handler, and is then closed.
//
// Safe to use from several threads: Start and Stop are serialised; the handler runs on the
// connection threads, several at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "common/fd.h"
#include "platform/http/http_exchange.h"

namespace quellorn::http {

using CommandGetHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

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

  // true: bind, listen and accept (ESocketError on failure, the server staying inactive).
  // false: stop listening, close every connection and wait up to about 5 seconds for the
  // connection threads (ETerminateThreadTimeout, the server staying active). Setting the
  // current state again does nothing.
  void SetActive(bool active);
  bool Active() const;

  // Called once per request on the connection's thread. A handler that throws gets status 500
  // with the exception's message as the body.
  void SetOnCommandGet(CommandGetHandler handler);

  // The port actually listened on; 0 while not listening.
  std::uint16_t BoundPort() const;

  // Connection threads that have not finished yet.
  std::size_t ConnectionCount() const;

 private:
  struct Connection {
    int socket = -1;  // for shutdown() only; closed by the connection's own thread
    bool finished = false;
    std::thread thread;
  };

  void Start();
  void Stop();
  void ListenLoop();
  void Accepted(Fd socket);
  void Serve(Connection& connection, Fd socket);
  void Respond(int socket);
  // Joins finished connection threads; called with mutex_ held.
  void ReapFinished();
  std::size_t RunningCount() const;  // mutex_ held

  std::mutex control_mutex_;  // serialises Start and Stop

  mutable std::mutex mutex_;  // guards everything below
  std::int32_t default_port_ = 0;
  bool active_ = false;
  CommandGetHandler on_command_get_;
  std::uint16_t bound_port_ = 0;
  std::list<Connection> connections_;

  // Written by Start and Stop only (under control_mutex_); the listener thread reads the
  // descriptor number, which stays open until that thread has been joined.
  Fd listen_socket_;
  std::thread listener_;
  std::atomic<bool> stopping_{false};
};

}  // namespace quellorn::http
