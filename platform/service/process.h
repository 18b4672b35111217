#pragma once

// Starting other programs the way a service host must: the child gets the host's environment
// and current directory, descriptors 0 to 2 only, no blocked signals and every signal at its
// default action (the host blocks its control signals in all its threads, and a blocked mask
// survives exec). Safe to use from several threads.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"

namespace quellorn::service {

// Starts `path` with no arguments (argv[0] is the path) and does not wait for it. Returns a
// pidfd of the child, or an invalid Fd with errno set when the program could not be started.
// The child is never reaped by this process, so its pid cannot be reused while the pidfd is
// being opened.
Fd CreateProcess(const std::string& path);

struct CommandResult {
  // The wait status as waitpid() gives it; -1 when the command could not be started or was
  // ended for taking too long.
  int status = -1;
  std::string output;  // what it wrote to standard output
};

// Sends `signal` to the process that `pidfd` names; 0 or -1 with errno. A process that has
// ended (even one not yet reaped) makes it fail with ESRCH.
int SendSignal(const Fd& pidfd, int signal);

// Runs argv[0] (looked up in PATH) and waits for it. With a limit, a command that is still
// running after it is killed.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace quellorn::service
