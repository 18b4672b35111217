/*
 * Starts child programs and follows them in two ways. One hands back a pidfd at once, through
 * which signals can be sent later; the other collects standard output through a pipe and then
 * reaps the child itself. In the second, the end of the pipe is what normally ends the reading,
 * with an optional deadline beside it.
 */
#include "platform/service/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/spawn.h"

namespace quellorn::service {

Fd CreateProcess(const std::string& path) {
  pid_t pid = SpawnBuilder().Spawn(path, {path});
  if (pid < 0) return {};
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

  pid_t pid =
      SpawnBuilder().Place(write_end.Get(), STDOUT_FILENO).SearchPath().Spawn(argv.at(0), argv);
  if (pid < 0) return result;
  // The child holds its own copy. If this one stayed open, the pipe would never report its end,
  // and without a limit the loop would never finish.
  write_end.Reset();

  bool too_long = false;
  auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int timeout_ms = -1;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // With a limit of 3000 ms and 1200 ms gone, poll waits up to 1800. Past the deadline the
      // value is held at 0, because a negative timeout means waiting forever.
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
  // The killed child is still waited for below, so that it does not stay behind as a zombie.
  if (too_long) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = too_long ? -1 : status;
  return result;
}

}  // namespace quellorn::service
