#pragma once

// Starting a child process with posix_spawn: what it inherits is chosen here, nothing else. Every
// child starts with no signal blocked and every signal at its default (the service host blocks
// some, and a child must not start so), and with no descriptor of ours beyond 0 to 2 unless one is
// placed for it. One builder is used by one thread for one child.

#include <spawn.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quellorn {

class SpawnBuilder {
 public:
  SpawnBuilder();
  ~SpawnBuilder();
  SpawnBuilder(const SpawnBuilder&) = delete;
  SpawnBuilder& operator=(const SpawnBuilder&) = delete;

  // The child's descriptor `child_fd` is a copy of our `fd`.
  SpawnBuilder& Place(int fd, int child_fd);
  // The child's descriptor `child_fd` is `path` opened with `flags`.
  SpawnBuilder& Open(int child_fd, const char* path, int flags);
  // The child keeps its descriptors below `first_closed` (3 unless said), and no other.
  SpawnBuilder& KeepBelow(int first_closed);
  // The program is looked up on PATH, as a shell would.
  SpawnBuilder& SearchPath();

  // Starts `program` with `args` (args[0] included) and this process's environment. The pid,
  // or -1 with errno set.
  pid_t Spawn(const std::string& program, const std::vector<std::string>& args);

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  int first_closed_ = 3;
  bool search_path_ = false;
};

// Starts children from one thread of its own that lives as long as this object. A child that
// asks to be killed when its parent ends (PR_SET_PDEATHSIG) is killed when the *thread* that
// started it ends, not the process: children meant to live as long as the process must not be
// started on a thread that may end first, such as a connection's.
class SpawnThread {
 public:
  SpawnThread();
  // Waits for a spawn under way, then ends the thread.
  ~SpawnThread();
  SpawnThread(const SpawnThread&) = delete;
  SpawnThread& operator=(const SpawnThread&) = delete;

  // builder.Spawn(program, args), run on this object's thread; the pid, or -1 with errno set.
  // Safe to call from several threads at once; they take turns.
  pid_t Spawn(SpawnBuilder& builder, const std::string& program,
              const std::vector<std::string>& args);

 private:
  struct Request {
    SpawnBuilder* builder;
    const std::string* program;
    const std::vector<std::string>* args;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  void Run();

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<Request*> requests_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace quellorn
