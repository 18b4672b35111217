#pragma once

// Sole owner of one file descriptor (pidfd, signalfd, eventfd, pipe end): closed exactly once,
// by whoever holds it last. Move-only. Not safe to use one object from several threads.

#include <unistd.h>

#include <utility>

namespace quellorn::service {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }

  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  int Release() { return std::exchange(fd_, -1); }

  void Reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    // close() releases the descriptor even when it reports EINTR; a retry could close a
    // number that another thread has been handed meanwhile.
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace quellorn::service
