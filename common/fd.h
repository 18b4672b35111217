#pragma once

// Sole owner of one file descriptor (socket, pipe, pidfd, signalfd): closed exactly once, by
// whoever holds it last. Move-only. Not safe to use one object from several threads; hand it
// over instead.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quellorn {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }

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

  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }

  void Reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    // EINTR from close() still releases the descriptor on Linux; retrying could close a number
    // that another thread has been handed meanwhile.
    if (old >= 0) ::close(old);
  }
  // Closes now; false when close reports an error, as NFS and quotas report delayed write
  // errors. EINTR still releases the descriptor on Linux, so it is no error here.
  bool Close() {
    int old = Release();
    return old < 0 || ::close(old) == 0 || errno == EINTR;
  }

 private:
  int fd_ = -1;
};

}  // namespace quellorn
