#pragma once

// Whole reads and writes on a descriptor, past short counts and interrupted calls. Each call
// works on the descriptor it is given; safe from several threads on different descriptors.

#include <chrono>
#include <cstddef>
#include <span>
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

// One read from a descriptor opened without blocking (a device, a FIFO), after waiting for it to
// be readable: a FIFO reads as ended until its writer has come. 0 with `got` set (0 at the end),
// ETIMEDOUT once nothing came for `stall_timeout`, or the errno of the failed read or wait.
int ReadSomeWithin(int fd, std::span<char> into, std::chrono::milliseconds stall_timeout,
                   std::size_t& got);

// WriteAll for a descriptor opened without blocking (a device, a FIFO): waits for it to take
// more whenever it is full, ETIMEDOUT once it has taken nothing for `stall_timeout`.
int WriteAllWithin(int fd, std::string_view bytes, std::chrono::milliseconds stall_timeout,
                   std::size_t* written = nullptr);

}  // namespace quellorn
