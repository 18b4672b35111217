#include "platform/service/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

extern char** environ;

namespace quellorn::service {

namespace {

// Attributes and file actions that every child of the host gets; see the header.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void RedirectStdout(int fd) { posix_spawn_file_actions_adddup2(&actions_, fd, STDOUT_FILENO); }

  // Returns 0 or the error number.
  int Spawn(const std::string& path, const std::vector<std::string>& args, bool search_path,
            pid_t* pid) {
    // Last, so that a redirection above has taken its place first.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return search_path ? posix_spawnp(pid, path.c_str(), &actions_, &attr_, argv.data(), environ)
                       : posix_spawn(pid, path.c_str(), &actions_, &attr_, argv.data(), environ);
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::string ProgramPath() {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length < 0) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

Fd CreateProcess(const std::string& path) {
  SpawnSetup setup;
  pid_t pid = 0;
  int error = setup.Spawn(path, {path}, /*search_path=*/false, &pid);
  if (error != 0) {
    errno = error;
    return Fd();
  }
  // Called directly: this C library's header declares the wrappers without C linkage.
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

int SendSignal(const Fd& pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.Get(), signal, nullptr, 0));
}

CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::optional<std::chrono::milliseconds> limit) {
  CommandResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  SpawnSetup setup;
  setup.RedirectStdout(write_end.Get());
  pid_t pid = 0;
  if (setup.Spawn(argv.at(0), argv, /*search_path=*/true, &pid) != 0) return result;
  write_end.Reset();

  bool too_long = false;
  auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int timeout_ms = -1;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd entry{read_end.Get(), POLLIN, 0};
    int ready = ::poll(&entry, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      too_long = true;
      break;
    }
    char buffer[512];
    ssize_t got = ::read(read_end.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  if (too_long) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = too_long ? -1 : status;
  return result;
}

}  // namespace quellorn::service
