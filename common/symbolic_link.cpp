#include "common/symbolic_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "common/program_path.h"

namespace quellorn {

std::optional<std::string> FollowLinks(std::string path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::array<char, PATH_MAX> buffer{};
    ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return path;
    std::string next(buffer.data(), static_cast<std::size_t>(length));
    // A relative target is relative to the link's own folder, not to the working one.
    path = next.front() == '/' ? next : FolderOf(path) + next;
  }
  errno = ELOOP;
  return std::nullopt;
}

}  // namespace quellorn
