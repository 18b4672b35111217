#include "common/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace quellorn {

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

}  // namespace quellorn
