#pragma once

// A bind that the kernel refuses for want of permission (EACCES), for the tests of a Start that
// fails so: a port below the first unprivileged one, bound by a thread or a program without
// CAP_NET_BIND_SERVICE, also when the tests run as root. Every function here makes only system
// calls, so that a forked child may call them before exec.

#include <cstdint>

namespace quellorn::test_support {

// A port that only a holder of CAP_NET_BIND_SERVICE may bind (port 1); 0 when the kernel lets
// everyone bind every port (net.ipv4.ip_unprivileged_port_start at 0 or 1).
std::uint16_t PrivilegedPort();

// Takes CAP_NET_BIND_SERVICE out of the calling thread's effective set, leaving it permitted;
// true when the thread is without it now.
bool LowerBindCapability();
// Puts it back into the calling thread's effective set, when it is permitted.
void RaiseBindCapability();

// For a forked child just before exec: takes CAP_NET_BIND_SERVICE out of every set (bounding,
// ambient, inheritable, permitted, effective), so that the program it execs lacks it, even as
// root. False, with errno set, when the child could not give it up.
bool DropBindCapabilityForExec();

}  // namespace quellorn::test_support
