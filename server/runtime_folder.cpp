#include "server/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quellorn {

std::string PrivateRuntimeFolder(const std::string& parent) {
  const uid_t user = ::geteuid();
  std::string folder = parent + "/quellorn-runtime-" + std::to_string(user);
  // /tmp is sticky: once this user's folder stands there, nobody else can move or replace it.
  ::mkdir(folder.c_str(), 0700);
  struct stat status {};
  if (::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == user &&
      ((status.st_mode & 07777) == 0700 || ::chmod(folder.c_str(), 0700) == 0)) {
    return folder;
  }
  std::string pattern = folder + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) return {};  // mkdtemp makes it with mode 0700
  return name.data();
}

void GiveQtARuntimeFolder() {
  const char* set = std::getenv("XDG_RUNTIME_DIR");
  if (set != nullptr && *set != '\0') return;
  const std::string folder = PrivateRuntimeFolder();
  if (!folder.empty()) ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

}  // namespace quellorn
