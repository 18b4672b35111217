#include "platform/service/service_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "common/atomic_file.h"
#include "common/fd.h"
#include "platform/service/os_error.h"
#include "platform/service/process.h"

namespace quellorn::service {

namespace {

constexpr char kUnitFolder[] = "/etc/systemd/system";
constexpr char kWantsFolder[] = "/etc/systemd/system/multi-user.target.wants";
// Present exactly while systemd is the running init system (sd_booted's test).
constexpr char kSystemdRunning[] = "/run/systemd/system";

std::string UnitPath(const std::string& name) {
  return std::string(kUnitFolder) + "/" + name + ".service";
}

std::string LinkPath(const std::string& name) {
  return std::string(kWantsFolder) + "/" + name + ".service";
}

// ExecStart= takes C-style escapes inside double quotes and expands "%" specifiers.
std::string QuoteForExecStart(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

bool IsLinkTo(const std::string& link, const std::string& target) {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  return length >= 0 && std::string(buffer, static_cast<std::size_t>(length)) == target;
}

void CreateLink(const std::string& target, const std::string& link) {
  if (::mkdir(kWantsFolder, 0755) != 0 && errno != EEXIST) throw EOSError(errno);
  if (::symlink(target.c_str(), link.c_str()) == 0) return;
  int error = errno;
  // A link left over from an earlier unit of the same name already says what we want.
  if (error == EEXIST && IsLinkTo(link, target)) return;
  throw EOSError(error);
}

}  // namespace

std::string UnitFileText(const std::string& display_name, const std::string& image_path) {
  return "[Unit]\n"
         "Description=" +
         display_name +
         "\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" +
         QuoteForExecStart(image_path) +
         "\n"
         "ExecReload=/bin/kill -HUP $MAINPID\n"
         "KillMode=process\n"
         "TimeoutStartSec=5s\n"
         // systemd's soft limit of 1024 descriptors is a few hundred clients: each connection
         // is one, each conversion a few more.
         "LimitNOFILE=65536\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

TServiceManager TServiceManager::Open() {
  if (::faccessat(AT_FDCWD, kUnitFolder, W_OK | X_OK, AT_EACCESS) != 0) throw EOSError(errno);
  return {};
}

void TServiceManager::CreateService(const std::string& name, const std::string& display_name,
                                    const std::string& image_path) const {
  const std::string unit = UnitPath(name);
  try {
    AtomicFile file(unit, 0644);
    // Units are read by unprivileged tools too (systemctl status); a root umask of 077 would
    // hide this one.
    if (::fchmod(file.Descriptor(), 0644) != 0) throw EOSError(errno);
    file.Write(UnitFileText(display_name, image_path));
    // An existing unit stays as it is: this fails with EEXIST.
    file.Keep(AtomicFile::Existing::kRefuse, AtomicFile::Durability::kOnDisk);
  } catch (const std::system_error& error) {
    throw EOSError(error.code().value());
  }
  try {
    CreateLink(unit, LinkPath(name));
  } catch (const EOSError&) {
    // Never leave a unit without the link that makes it start.
    ::unlink(unit.c_str());
    throw;
  }
  ReloadIfRunning();
}

void TServiceManager::DeleteService(const std::string& name) const {
  if (::unlink(UnitPath(name).c_str()) != 0) throw EOSError(errno);
  if (::unlink(LinkPath(name).c_str()) != 0 && errno != ENOENT) throw EOSError(errno);
  ReloadIfRunning();
}

void TServiceManager::ReloadIfRunning() {
  if (::access(kSystemdRunning, F_OK) != 0) return;
  // systemctl reports its own failures on standard error, which the user sees; the unit
  // files are in place either way and the next reload picks them up.
  RunCommand({"systemctl", "daemon-reload"});
}

}  // namespace quellorn::service
