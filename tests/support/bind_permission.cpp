#include "tests/support/bind_permission.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quellorn::test_support {
namespace {

constexpr unsigned kBit = 1U << CAP_NET_BIND_SERVICE;  // in the first of the two words

struct Capabilities {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool Get(Capabilities& capabilities) {
  return ::syscall(SYS_capget, &capabilities.header, capabilities.data) == 0;
}

bool Set(Capabilities& capabilities) {
  return ::syscall(SYS_capset, &capabilities.header, capabilities.data) == 0;
}

}  // namespace

std::uint16_t PrivilegedPort() {
  // Read with system calls alone; a missing file is an old kernel, where 1024 is fixed.
  const int fd = ::open("/proc/sys/net/ipv4/ip_unprivileged_port_start", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char text[16] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  int first_unprivileged = 0;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
    first_unprivileged = first_unprivileged * 10 + (text[i] - '0');
  }
  return first_unprivileged > 1 ? 1 : 0;
}

bool LowerBindCapability() {
  Capabilities capabilities;
  if (!Get(capabilities)) return false;
  if ((capabilities.data[0].effective & kBit) == 0) return true;
  capabilities.data[0].effective &= ~kBit;
  return Set(capabilities);
}

void RaiseBindCapability() {
  Capabilities capabilities;
  if (!Get(capabilities) || (capabilities.data[0].permitted & kBit) == 0) return;
  capabilities.data[0].effective |= kBit;
  Set(capabilities);
}

bool DropBindCapabilityForExec() {
  Capabilities capabilities;
  if (!Get(capabilities)) return false;
  if ((capabilities.data[0].permitted & kBit) == 0 && ::getuid() != 0) return true;
  // Root's program gets the bounding set as its permitted one at exec: take it out there first,
  // which needs CAP_SETPCAP, then out of the sets the program would inherit.
  if (::prctl(PR_CAPBSET_READ, CAP_NET_BIND_SERVICE) == 1 &&
      ::prctl(PR_CAPBSET_DROP, CAP_NET_BIND_SERVICE) != 0) {
    return false;
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  capabilities.data[0].effective &= ~kBit;
  capabilities.data[0].permitted &= ~kBit;
  capabilities.data[0].inheritable &= ~kBit;
  return Set(capabilities);
}

}  // namespace quellorn::test_support
