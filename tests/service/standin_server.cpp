// Stands in for the speech server beside a copy of the host: writes down how it was started
// (arguments, current directory, environment, open descriptors, blocked signals) to
// "launch-<pid>" in its own folder, then waits to be ended.

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  char self[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) return 2;
  std::string folder(self);
  folder.erase(folder.rfind('/') + 1);

  std::ostringstream report;
  for (int i = 0; i < argc; ++i) report << "argv " << argv[i] << "\n";
  char cwd[PATH_MAX] = {};
  report << "cwd " << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
  for (char** entry = environ; *entry != nullptr; ++entry) report << "env " << *entry << "\n";
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.' || std::stoi(entry->d_name) == ::dirfd(fds)) continue;
      report << "fd " << entry->d_name << "\n";
    }
    ::closedir(fds);
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0)
      report << "sigblk " << line.substr(line.find_last_of(" \t") + 1) << "\n";
  }

  // Whole or not at all: the test polls for the final name.
  const std::string name = folder + "launch-" + std::to_string(::getpid());
  {
    std::ofstream out(name + ".part");
    out << report.str();
  }
  std::rename((name + ".part").c_str(), name.c_str());
  for (;;) ::pause();
}
