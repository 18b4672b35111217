#pragma once

// THttpServer: the speech server's HTTP front end. One listening IPv4 socket, one listener
// thread, and a thread for each accepted connection for as long as it lasts; each connection
// carries one request, which goes to the OnCommandGet handler, and is then closed. A thread whose
// connection has ended waits a moment for the next one before it ends, so that a busy server does
// not make and join a thread for every request; there are as many threads as connections at the
// busiest moment of the last few seconds, without a limit.
//
// Safe to use from several threads: Start and Stop are serialised; the handler runs on the
// connection threads, several at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

  // How long a connection may send nothing while its request is being read before it is
  // closed; a minute unless set. A running handler is never cut off. Applies to the requests
  // read from then on.
  void SetReadTimeout(std::chrono::milliseconds timeout);

  // The port actually listened on; 0 while not listening.
  std::uint16_t BoundPort() const;

  // Connections accepted and not yet closed, each with its thread.
  std::size_t ConnectionCount() const;

 private:
  // One thread of the pool, serving a connection or waiting for the next.
  struct Worker {
    std::thread thread;
    std::condition_variable wake;  // a connection was handed over, or the server stops
    Fd handed;                     // the connection the listener handed over, not yet taken
    int socket = -1;               // the connection being served, for shutdown() only
    bool awaiting_head = false;    // its request head has not come whole yet
    bool shed = false;             // shut down to free its descriptor for a newer client
  };
  // Shared so that the listener may wake a worker after releasing the lock: the record outlives
  // that call even when the worker has served the connection and ended meanwhile.
  using WorkerList = std::list<std::shared_ptr<Worker>>;

  void Start();
  void Stop();
  void ListenLoop();
  void Accepted(Fd socket);
  void StartWorker(Fd socket);  // mutex_ held
  void Work(WorkerList::iterator self, Fd socket);
  void Serve(Worker& self, Fd socket);
  void Respond(Worker& self, int socket);
  // With mutex_ held: shuts down the connection that has waited longest in silence for its
  // request head, so that its descriptor serves someone else. True when one was shed now or
  // one shed before is still closing; false when no connection waits for its head.
  bool ShedSilentConnection();
  // With mutex_ held: waits for the next connection; an invalid Fd when none came in time or
  // the server stops.
  Fd AwaitConnection(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Worker>& self);
  // With mutex_ held: the thread's own record leaves the pool; the thread it returns, the one
  // that ended before, is for the caller to join once the lock is released.
  std::thread Retire(WorkerList::iterator self);

  std::mutex control_mutex_;  // serialises Start and Stop

  mutable std::mutex mutex_;  // guards everything below
  std::int32_t default_port_ = 0;
  bool active_ = false;
  CommandGetHandler on_command_get_;
  std::chrono::milliseconds read_timeout_ = std::chrono::minutes(1);
  std::uint16_t bound_port_ = 0;
  WorkerList workers_;                         // every thread of the pool
  std::vector<std::shared_ptr<Worker>> idle_;  // waiting for a connection, latest to finish last
  std::size_t connections_ = 0;                // accepted and not yet closed
  // Beyond this many connections the longest silent one gives way to each new one, so that the
  // descriptors of the open-files limit are never all taken by clients that send nothing.
  std::size_t connection_limit_ = 0;
  bool winding_down_ = false;  // Stop has begun: threads end instead of waiting for more
  // The thread that ended last, joined by the next one to end (or by Stop or the destructor),
  // so that an ended thread's stack goes at once and no lock is held across a join.
  std::thread last_ended_;
  std::condition_variable worker_ended_;

  // Written by Start and Stop only (under control_mutex_); the listener thread reads the
  // descriptor number, which stays open until that thread has been joined.
  Fd listen_socket_;
  std::thread listener_;
  std::atomic<bool> stopping_{false};
};

}  // namespace quellorn::http
