#include "common/spawn.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace quellorn {

SpawnBuilder::SpawnBuilder() {
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attributes_);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes_, &none);
  posix_spawnattr_setsigdefault(&attributes_, &all);
  posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnBuilder::~SpawnBuilder() {
  posix_spawnattr_destroy(&attributes_);
  posix_spawn_file_actions_destroy(&actions_);
}

SpawnBuilder& SpawnBuilder::Place(int fd, int child_fd) {
  posix_spawn_file_actions_adddup2(&actions_, fd, child_fd);
  return *this;
}

SpawnBuilder& SpawnBuilder::Open(int child_fd, const char* path, int flags) {
  posix_spawn_file_actions_addopen(&actions_, child_fd, path, flags, 0);
  return *this;
}

SpawnBuilder& SpawnBuilder::KeepBelow(int first_closed) {
  first_closed_ = first_closed;
  return *this;
}

SpawnBuilder& SpawnBuilder::SearchPath() {
  search_path_ = true;
  return *this;
}

pid_t SpawnBuilder::Spawn(const std::string& program, const std::vector<std::string>& args) {
  // Last, so that every descriptor placed above has taken its place first.
  posix_spawn_file_actions_addclosefrom_np(&actions_, first_closed_);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int error =
      search_path_
          ? posix_spawnp(&pid, program.c_str(), &actions_, &attributes_, argv.data(), environ)
          : posix_spawn(&pid, program.c_str(), &actions_, &attributes_, argv.data(), environ);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

SpawnThread::SpawnThread() : thread_([this] { Run(); }) {}

SpawnThread::~SpawnThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

pid_t SpawnThread::Spawn(SpawnBuilder& builder, const std::string& program,
                         const std::vector<std::string>& args) {
  Request request{&builder, &program, &args};
  std::unique_lock lock(mutex_);
  requests_.push_back(&request);
  changed_.notify_all();
  changed_.wait(lock, [&] { return request.done; });
  errno = request.error;
  return request.pid;
}

void SpawnThread::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || !requests_.empty(); });
    if (requests_.empty()) return;  // stopping, and nobody waits
    Request* request = requests_.front();
    requests_.pop_front();
    lock.unlock();
    request->pid = request->builder->Spawn(*request->program, *request->args);
    request->error = request->pid < 0 ? errno : 0;
    lock.lock();
    request->done = true;
    changed_.notify_all();
  }
}

}  // namespace quellorn
