#include "platform/http/connection_threads.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

namespace quellorn::http {
namespace {

// How long a thread whose connection has ended waits for the next one before it ends. Under
// load the next comes within microseconds; a few seconds bridge short pauses between bursts.
constexpr auto kIdleWait = std::chrono::seconds(2);
// The descriptors of the open-files limit that connections leave to everything else: the text
// and audio files, the voice workers' sockets and spools of the conversions running.
constexpr std::size_t kMinimumDescriptorReserve = 64;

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

}  // namespace

ConnectionThreads::ConnectionThreads(Serve serve)
    : serve_(std::move(serve)), connection_limit_(ConnectionLimit()) {}

ConnectionThreads::~ConnectionThreads() { WindDownAndWait(); }

void ConnectionThreads::Resume() {
  std::lock_guard lock(mutex_);
  winding_down_ = false;
  connection_limit_ = ConnectionLimit();
}

std::size_t ConnectionThreads::Count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void ConnectionThreads::Hand(Fd socket) {
  std::shared_ptr<Worker> waiting;
  {
    std::lock_guard lock(mutex_);
    ++connections_;
    // One shed for each connection past the limit: under a burst, the threads of those shed
    // before may not have closed them yet, and their descriptors still count.
    if (connections_ - shedding_ > connection_limit_) ShedLongestSilentLocked();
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

void ConnectionThreads::StartWorker(Fd socket) {
  auto self = workers_.insert(workers_.end(), std::make_shared<Worker>());
  (*self)->socket = socket.Get();
  (*self)->awaiting_head = true;
  try {
    // Made under the lock, so that the thread finds its record complete.
    (*self)->thread = std::thread(&ConnectionThreads::Work, this, self, std::move(socket));
  } catch (const std::exception&) {
    // No thread for this client: its socket went with the thread's arguments and is closed by
    // now (or is closed on return); the server goes on accepting.
    workers_.erase(self);
    --connections_;
  }
}

void ConnectionThreads::Work(WorkerList::iterator self, Fd socket) {
  for (;;) {
    ServeOne(**self, std::move(socket));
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

void ConnectionThreads::ServeOne(Worker& self, Fd socket) {
  try {
    serve_(socket.Get(), [&] {
      std::lock_guard lock(mutex_);
      self.awaiting_head = false;
    });
  } catch (...) {
    // Nothing may leave a connection thread; the connection is closed below either way.
  }
  {
    std::lock_guard lock(mutex_);
    self.socket = -1;
    --connections_;
    if (self.shed) {
      self.shed = false;
      --shedding_;
    }
  }
  // WindDown no longer sees the number, so it may be closed, and reused, outside the lock.
  socket.Close();
}

Fd ConnectionThreads::AwaitConnection(std::unique_lock<std::mutex>& lock,
                                      const std::shared_ptr<Worker>& self) {
  if (winding_down_) return {};
  idle_.push_back(self);
  self->wake.wait_for(lock, kIdleWait, [&] { return self->handed.Valid() || winding_down_; });
  // A handed connection took the worker out of idle_ already.
  if (!self->handed) idle_.erase(std::find(idle_.begin(), idle_.end(), self));
  return std::move(self->handed);
}

std::uint64_t ConnectionThreads::ShedTotal() const {
  std::lock_guard lock(mutex_);
  return shed_total_;
}

bool ConnectionThreads::ShedSilentConnection() {
  std::lock_guard lock(mutex_);
  if (shedding_ > 0) return true;  // a descriptor is about to be free
  return ShedLongestSilentLocked();
}

bool ConnectionThreads::ShedLongestSilentLocked() {
  Worker* silent = nullptr;
  std::uint32_t longest = 0;
  for (const auto& worker : workers_) {
    if (worker->socket < 0 || worker->shed || !worker->awaiting_head) continue;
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
  ++shedding_;
  ++shed_total_;
  return true;
}

std::thread ConnectionThreads::Retire(WorkerList::iterator self) {
  std::thread own = std::move((*self)->thread);
  workers_.erase(self);
  worker_ended_.notify_all();
  return std::exchange(last_ended_, std::move(own));
}

void ConnectionThreads::BeginWindDown() {
  // A thread closes its connection only after clearing `socket` under mutex_, so every number
  // seen here is still that connection's. shutdown() ends a blocked read or write at once; a
  // handler that is running goes on. Waiting threads end at once.
  std::lock_guard lock(mutex_);
  winding_down_ = true;
  for (const auto& worker : workers_) {
    if (worker->socket >= 0) ::shutdown(worker->socket, SHUT_RDWR);
  }
  for (const auto& worker : idle_) worker->wake.notify_one();
}

void ConnectionThreads::JoinLastEnded() {
  std::thread last;
  {
    std::lock_guard lock(mutex_);
    last = std::move(last_ended_);
  }
  // Every other thread was joined by the one that ended after it.
  if (last.joinable()) last.join();
}

bool ConnectionThreads::WindDown(int looks, std::chrono::milliseconds interval) {
  BeginWindDown();
  for (int look = 0; look < looks; ++look) {
    std::this_thread::sleep_for(interval);
    {
      std::lock_guard lock(mutex_);
      if (!workers_.empty()) continue;
    }
    JoinLastEnded();
    return true;
  }
  return false;
}

void ConnectionThreads::WindDownAndWait() {
  BeginWindDown();
  {
    std::unique_lock lock(mutex_);
    worker_ended_.wait(lock, [this] { return workers_.empty(); });
  }
  JoinLastEnded();
}

}  // namespace quellorn::http
