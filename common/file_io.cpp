#include "common/file_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace quellorn {
namespace {

constexpr auto kBusyPause = std::chrono::milliseconds(10);
constexpr auto kLongestWait = std::chrono::milliseconds(50);

}  // namespace

int ReadAll(int fd, std::string& text) {
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

int WriteAll(int fd, std::string_view bytes, std::size_t* written) {
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (written != nullptr) *written = done;
  return error;
}

int WaitUntilReady(int fd, short events, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, events, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return 0;
    if (ready == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

int ReadSomeWithin(int fd, std::span<char> into, std::chrono::milliseconds stall_timeout,
                   std::size_t& got) {
  const auto deadline = std::chrono::steady_clock::now() + stall_timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    if (int error = WaitUntilReady(fd, POLLIN, left); error != 0) return error;
    ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // Ready, yet nothing to read (a terminal): a short pause, so that such a device costs no
    // CPU while its time runs out.
    std::this_thread::sleep_for(kBusyPause);
  }
}

int WriteAllWithin(int fd, std::string_view bytes, std::chrono::milliseconds stall_timeout,
                   std::size_t* written) {
  // The time counts from the last byte taken, not from each wait: a device that reports room
  // and then takes nothing must not keep it waiting. The waits are short and every one ends in
  // a write, because some devices never wake a writer when room comes: a terminal without a
  // reader drops what overflows and says so only to the next poll.
  auto deadline = std::chrono::steady_clock::now() + stall_timeout;
  std::size_t done = 0;
  int error = 0;
  bool ready_without_room = false;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      deadline = std::chrono::steady_clock::now() + stall_timeout;
      ready_without_room = false;
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
      break;
    }
    // Ready at once, yet taking nothing: a short pause, so that such a device costs no CPU
    // while its time runs out.
    if (ready_without_room) std::this_thread::sleep_for(kBusyPause);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      error = ETIMEDOUT;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    error = WaitUntilReady(fd, POLLOUT, std::min(left, kLongestWait));
    if (error == ETIMEDOUT) {
      error = 0;
      continue;
    }
    if (error != 0) break;
    ready_without_room = std::chrono::steady_clock::now() - now < std::chrono::milliseconds(1);
  }
  if (written != nullptr) *written = done;
  return error;
}

}  // namespace quellorn
