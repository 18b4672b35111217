#include "engine/synthesis/worker/worker_sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/landlock.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/error_text.h"
#include "common/fd.h"

namespace quellorn::engine {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Beyond the standard three and the socket, eSpeak NG opens one data file at a time.
constexpr rlim_t kOpenFilesLimit = 16;
// What a worker may grow by once its voices are loaded: eSpeak NG and Flite need a few
// megabytes for a piece of text; a runaway allocation stops here rather than at the machine's
// memory.
constexpr rlim_t kAddressSpaceGrowth = rlim_t{1} << 30;

[[noreturn]] void Fail(const std::string& what, int error_number = errno) {
  throw SandboxError("Cannot enter the voice worker's sandbox: " + what + ": " +
                     ErrorText(error_number));
}

void LeaveTheNetwork() {
  // Only root with CAP_SYS_ADMIN may, and not in every container; a worker without one has
  // no socket calls left after the filter anyway.
  if (geteuid() == 0) unshare(CLONE_NEWNET);
}

std::optional<rlim_t> AddressSpaceInUse() {
  Fd statm(open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (!statm) return std::nullopt;
  std::array<char, 128> text{};
  ssize_t n = read(statm.Get(), text.data(), text.size() - 1);
  if (n <= 0) return std::nullopt;
  return static_cast<rlim_t>(std::strtoull(text.data(), nullptr, 10)) *
         static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

void SetLimit(int resource, rlim_t value, const char* what) {
  const rlimit limit{value, value};
  if (setrlimit(resource, &limit) != 0) Fail(what);
}

void LimitResources() {
  SetLimit(RLIMIT_NOFILE, kOpenFilesLimit, "the limit on open files");
  SetLimit(RLIMIT_CORE, 0, "the limit on core dumps");
  if (kSanitized) return;
  if (std::optional<rlim_t> in_use = AddressSpaceInUse()) {
    SetLimit(RLIMIT_AS, *in_use + kAddressSpaceGrowth, "the limit on address space");
  }
}

// Landlock's interface, by version: 1 brought the file rights, 2 the right to move files
// between folders, 4 the network rights, 6 the scopes. The structure grows with it.
struct LandlockRuleset {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};
constexpr std::uint64_t kLandlockFileRights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
constexpr std::uint64_t kLandlockNetRights = 0x3;  // bind and connect over TCP
constexpr std::uint64_t kLandlockScopes = 0x3;     // abstract Unix sockets and signals

void ConfineToFolder(const std::string& folder) {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return;  // a kernel without Landlock, or with it turned off

  LandlockRuleset ruleset;
  ruleset.handled_access_fs = kLandlockFileRights | (abi >= 2 ? LANDLOCK_ACCESS_FS_REFER : 0);
  std::size_t size = sizeof(std::uint64_t);
  if (abi >= 4) {
    ruleset.handled_access_net = kLandlockNetRights;
    size += sizeof(std::uint64_t);
  }
  if (abi >= 6) {
    ruleset.scoped = kLandlockScopes;
    size += sizeof(std::uint64_t);
  }
  Fd rules(static_cast<int>(syscall(SYS_landlock_create_ruleset, &ruleset, size, 0)));
  if (!rules) Fail("a Landlock rule set");

  if (!folder.empty()) {
    Fd beneath(open(folder.c_str(), O_PATH | O_CLOEXEC));
    if (!beneath) Fail(folder);
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    rule.parent_fd = beneath.Get();
    if (syscall(SYS_landlock_add_rule, rules.Get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      Fail("the Landlock rule for " + folder);
    }
  }
  if (syscall(SYS_landlock_restrict_self, rules.Get(), 0) != 0) Fail("Landlock");
}

std::optional<passwd> FindUser(const char* name, std::array<char, 4096>& strings) {
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(name, &entry, strings.data(), strings.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return entry;
}

void BecomeUnprivileged() {
  if (geteuid() != 0) return;
  const pid_t engine = getppid();
  std::array<char, 4096> strings{};
  std::optional<passwd> user = FindUser("quellorn", strings);
  if (!user) user = FindUser("nobody", strings);
  if (!user) Fail("the user quellorn or nobody", ENOENT);
  if (setgroups(0, nullptr) != 0) Fail("dropping the supplementary groups");
  if (setresgid(user->pw_gid, user->pw_gid, user->pw_gid) != 0)
    Fail("the group of " + std::string(user->pw_name));
  if (setresuid(user->pw_uid, user->pw_uid, user->pw_uid) != 0)
    Fail("the user " + std::string(user->pw_name));
  // A change of user clears the signal that ends the worker with its engine: ask for it again,
  // and leave if the engine ended in between.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) Fail("the signal at the engine's end");
  if (getppid() != engine) std::_Exit(1);
}

// The calls a worker makes while it speaks (read off a worker speaking every voice), and those
// that a failure needs to end it: an abort raises SIGABRT on itself.
constexpr std::array kAllowedCalls = {
    "read",           "readv",
    "pread64",        "write",
    "writev",         "sendto",
    "recvfrom",       "sendmsg",
    "recvmsg",        "poll",
    "ppoll",          "close",
    "lseek",          "fstat",
    "newfstatat",     "statx",
    "getdents64",     "access",
    "faccessat",      "faccessat2",
    "fcntl",          "brk",
    "munmap",         "mremap",
    "madvise",        "futex",
    "getpid",         "gettid",
    "getrandom",      "sysinfo",
    "clock_gettime",  "gettimeofday",
    "nanosleep",      "clock_nanosleep",
    "sched_yield",    "rt_sigaction",
    "rt_sigprocmask", "rt_sigreturn",
    "sigaltstack",    "restart_syscall",
    "exit",           "exit_group",
};

// Opening for anything but reading fails rather than kills: a library that tries to write a
// cache file goes on without it.
constexpr int kWritingOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE;

class SeccompFilter {
 public:
  explicit SeccompFilter(std::uint32_t default_action) : context_(seccomp_init(default_action)) {
    if (context_ == nullptr) Fail("the system call filter", ENOMEM);
    // eSpeak NG keeps an idle thread of its own: the filter covers every thread.
    Check(seccomp_attr_set(context_.get(), SCMP_FLTATR_CTL_TSYNC, 1), "TSYNC");
  }

  void Allow(const char* call) { Add(SCMP_ACT_ALLOW, call, {}); }
  void Kill(const char* call) { Add(SCMP_ACT_KILL_PROCESS, call, {}); }

  // The call is allowed while `argument` has none of `bits`, and fails with `error` otherwise.
  void AllowWithout(const char* call, unsigned argument, std::uint64_t bits, int error) {
    Add(SCMP_ACT_ALLOW, call, {scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, bits, 0}});
    for (std::uint64_t bit = 1; bit != 0 && bit <= bits; bit <<= 1) {
      if ((bits & bit) == 0) continue;
      Add(SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), call,
          {scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, bit, bit}});
    }
  }

  void AllowOnlyWith(const char* call, unsigned argument, std::uint64_t value) {
    Add(SCMP_ACT_ALLOW, call, {scmp_arg_cmp{argument, SCMP_CMP_EQ, value, 0}});
  }

  void Load() { Check(seccomp_load(context_.get()), "loading the system call filter"); }

 private:
  struct Release {
    void operator()(void* context) const { seccomp_release(context); }
  };

  static void Check(int result, const std::string& what) {
    if (result < 0) Fail(what, -result);
  }

  void Add(std::uint32_t action, const char* call, std::initializer_list<scmp_arg_cmp> arguments) {
    const int number = seccomp_syscall_resolve_name(call);
    if (number == __NR_SCMP_ERROR) return;  // not a call of this architecture
    Check(seccomp_rule_add_array(context_.get(), action, number,
                                 static_cast<unsigned>(arguments.size()), arguments.begin()),
          std::string("the filter's rule for ") + call);
  }

  std::unique_ptr<void, Release> context_;
};

void FilterSystemCalls() {
  if (kSanitized) {
    // The sanitizers' runtimes clone, trace and map as they need at any time; their builds
    // keep the calls that matter most closed and allow the rest.
    SeccompFilter filter(SCMP_ACT_ALLOW);
    for (const char* call : {"socket", "socketpair", "connect", "bind", "listen", "accept",
                             "accept4", "execve", "execveat"}) {
      filter.Kill(call);
    }
    filter.Load();
    return;
  }
  SeccompFilter filter(SCMP_ACT_KILL_PROCESS);
  for (const char* call : kAllowedCalls) filter.Allow(call);
  filter.AllowWithout("openat", 2, kWritingOpenFlags, EACCES);
  filter.AllowWithout("open", 1, kWritingOpenFlags, EACCES);
  filter.AllowWithout("mmap", 2, PROT_EXEC, EPERM);
  filter.AllowWithout("mprotect", 2, PROT_EXEC, EPERM);
  filter.AllowOnlyWith("tgkill", 0, static_cast<std::uint64_t>(getpid()));
  filter.Load();
}

}  // namespace

void EnterWorkerSandbox(const SandboxPlan& plan) {
  LeaveTheNetwork();
  LimitResources();
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Fail("no_new_privs");
  BecomeUnprivileged();  // first, since the user database is out of reach once confined
  ConfineToFolder(plan.readable_folder);
  FilterSystemCalls();
}

}  // namespace quellorn::engine
