#pragma once

// Whole reads and writes on a descriptor, past short counts and interrupted calls. Each call
// works on the descriptor it is given; safe from several threads on different descriptors.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quellorn {

// Appends everything up to the end of the file to `text`. 0, or the errno of the failed read.
int ReadAll(int fd, std::string& text);

// Writes all of `bytes`. 0, or the errno of the failed write; `written` (when given) counts
// what reached the file either way.
int WriteAll(int fd, std::string_view bytes, std::size_t* written = nullptr);

// Waits at most `timeout` until `fd` is ready for `events` (POLLIN, POLLOUT) or has hung up:
// 0, ETIMEDOUT, or the errno of the failed wait.
int WaitUntilReady(int fd, short events, std::chrono::milliseconds timeout);

// WriteAll for a descriptor opened without blocking (a device, a FIFO): waits for it to take
// more whenever it is full, ETIMEDOUT once it has taken nothing for `stall_timeout`.
int WriteAllWithin(int fd, std::string_view bytes, std::chrono::milliseconds stall_timeout,
                   std::size_t* written = nullptr);

}  // namespace quellorn
