#pragma once

// What /proc says about a running process, for tests that watch the processes and threads a
// program makes. Free functions; safe from several threads.

#include <sys/types.h>

#include <vector>

namespace quellorn::test_support {

// True while `pid` names a process that has not ended (a zombie has ended).
bool ProcessAlive(pid_t pid);

// Number of threads of process `pid`; 0 when it is gone.
int ThreadCount(pid_t pid);

// The processes whose parent is `pid`, started by any of its threads, ended ones not yet reaped
// included.
std::vector<pid_t> ChildrenOf(pid_t pid);

}  // namespace quellorn::test_support
