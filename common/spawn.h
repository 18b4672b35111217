#pragma once

// Starting a child process with posix_spawn: what it inherits is chosen here, nothing else. Every
// child starts with no signal blocked and every signal at its default (the service host blocks
// some, and a child must not start so), and with no descriptor of ours beyond 0 to 2 unless one is
// placed for it. One builder is used by one thread for one child.

#include <spawn.h>
#include <sys/types.h>

#include <string>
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

}  // namespace quellorn
