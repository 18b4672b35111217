/*
 * Starts real programs, waits for them against a deadline, and reads what services report over
 * Unix datagram sockets. Run chains Start, WaitForExit and ReadFile; a caller of Start alone still
 * owes the WaitForExit that reaps the child. StatesUntil and DrainJournal turn a DatagramSocket's
 * raw messages into Fields through the two parsers. PrivateSystemd must exist before anything is
 * written under the systemd folders, because its mounts hide the machine's own; they go with the
 * object, while the namespace stays with the process.
 */
#include "tests/platform/service/service_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/error_text.h"
#include "tests/support/built_programs.h"
#include "tests/support/poll_until.h"

namespace quellorn::test_support {

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), mode);
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

pid_t Start(const Launch& launch, const std::string& out_path, const std::string& err_path) {
  // Both arrays are built before fork, because allocating in the child could hang on a heap lock
  // that another thread held. They borrow the strings of `launch`.
  std::vector<char*> argv;
  for (const std::string& arg : launch.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& entry : launch.env) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Opened before the change of folder and user, so relative paths mean the test's folder and the
  // target user needs no right to create them.
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int null = ::open("/dev/null", O_RDONLY);
  if (out < 0 || err < 0 || null < 0) ::_exit(125);
  ::dup2(null, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (launch.keep_fd >= 0) ::fcntl(launch.keep_fd, F_SETFD, 0);
  if (::chdir(launch.cwd.c_str()) != 0) ::_exit(125);
  if (launch.uid) {
    // Groups go first: once the user is no longer root, setgroups and setresgid would be refused.
    gid_t gid = *launch.uid;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(*launch.uid, *launch.uid, *launch.uid) != 0) {
      ::_exit(125);
    }
  }
  ::execve(argv[0], argv.data(), env.data());
  ::_exit(127);
}

int WaitForExit(pid_t pid) {
  int status = 0;
  bool failed = false;
  const bool ended = PollUntil(
      [&] {
        // waitpid gives 0 while the child runs; an interrupted call is tried again at the next
        // look, any other error ends the polling at once.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done < 0 && errno != EINTR) {
          ADD_FAILURE() << "waitpid(" << pid << "): " << ErrorText(errno);
          failed = true;
        }
        return done == pid || failed;
      },
      kPatience);
  // Must come before the look at `ended`, which is true after a waitpid error too.
  if (failed) return -1;
  if (!ended) {
    ADD_FAILURE() << "process " << pid << " did not end";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  // The raw status, to be read with WIFEXITED and its kin: on Linux an exit code of 3 arrives as
  // 768.
  return status;
}

Finished Run(const Launch& launch) {
  TempFolder output;
  Finished finished;
  pid_t pid = Start(launch, output.File("out"), output.File("err"));
  finished.status = WaitForExit(pid);
  finished.out = ReadFile(output.File("out"));
  finished.err = ReadFile(output.File("err"));
  return finished;
}

bool WaitForFile(const std::string& path) {
  return PollUntil([&] { return Exists(path); }, kPatience);
}

DatagramSocket::DatagramSocket(std::string path) : path_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  ::unlink(path_.c_str());
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // The host may run as another user and must still be able to write to it.
  ::chmod(path_.c_str(), 0666);
}

DatagramSocket::~DatagramSocket() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<std::string> DatagramSocket::Receive(std::chrono::milliseconds wait) {
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  char buffer[65536];
  ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
  if (got < 0) return std::nullopt;
  // Built from the length, so NUL bytes in a journal length field survive, and an empty datagram
  // is an empty string, not nullopt.
  return std::string(buffer, static_cast<std::size_t>(got));
}

Fields ParseNotify(const std::string& message) {
  Fields fields;
  std::istringstream lines(message);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

Fields ParseJournal(const std::string& message) {
  Fields fields;
  std::size_t at = 0;
  while (at < message.size()) {
    std::size_t line_end = message.find('\n', at);
    if (line_end == std::string::npos) line_end = message.size();
    std::size_t equals = message.find('=', at);
    // An '=' past the line end belongs to a later field or a binary value, so this line is then a
    // bare name.
    if (equals != std::string::npos && equals < line_end) {
      fields[message.substr(at, equals - at)] = message.substr(equals + 1, line_end - equals - 1);
      at = line_end + 1;
      continue;
    }
    std::string name = message.substr(at, line_end - at);
    std::uint64_t length = 0;
    // The line break and eight length bytes must all be there; a cut-off entry ends the parse with
    // the fields found so far.
    if (line_end + 9 > message.size()) break;
    for (int i = 7; i >= 0; --i) {
      // Highest byte first: 01 02 followed by six zeros gives 0x0201, or 513. The cast keeps bytes
      // from 0x80 up from sign-extending.
      length = (length << 8) | static_cast<unsigned char>(message[line_end + 1 + i]);
    }
    fields[name] = message.substr(line_end + 9, length);
    // For a message that starts with the name "MSG" and has a 3-byte value, line_end is 3, the
    // value starts at 12 and the next field at 16.
    at = line_end + 9 + length + 1;
  }
  return fields;
}

std::vector<std::string> StatesUntil(DatagramSocket& notify, const std::string& last) {
  std::vector<std::string> states;
  // The receive itself waits, so there is nothing to sleep between two looks.
  PollUntil(
      [&] {
        std::optional<std::string> message = notify.Receive(std::chrono::milliseconds(200));
        if (!message) return false;
        Fields fields = ParseNotify(*message);
        // operator[] adds an empty value for a missing key, so a report without STATUS counts as
        // state ""; READY and STOPPING are therefore looked up with count first.
        const std::string state = fields["STATUS"];
        EXPECT_EQ(fields["EXTEND_TIMEOUT_USEC"], "5000000") << *message;
        EXPECT_EQ(fields.count("READY") == 1, state == "running") << *message;
        EXPECT_EQ(fields.count("STOPPING") == 1, state == "stop-pending") << *message;
        if (fields.count("READY")) {
          EXPECT_EQ(fields["READY"], "1");
        }
        if (fields.count("STOPPING")) {
          EXPECT_EQ(fields["STOPPING"], "1");
        }
        states.push_back(state);
        return state == last;
      },
      kPatience, std::chrono::milliseconds(0));
  return states;
}

std::vector<Fields> DrainJournal(DatagramSocket& journal) {
  std::vector<Fields> entries;
  while (std::optional<std::string> message = journal.Receive(std::chrono::milliseconds(0))) {
    entries.push_back(ParseJournal(*message));
  }
  return entries;
}

namespace {

// Empty when the namespace is entered, otherwise why not. Entered once: every later test runs
// in the same private namespace.
const std::string& EnterPrivateNamespace() {
  // The static runs the lambda once, so a failure is remembered as well and later objects skip for
  // the same reason.
  static const std::string reason = []() -> std::string {
    if (::geteuid() != 0) return "needs root";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + ErrorText(errno);
    // Where / is a shared mount, the tmpfs mounts would otherwise spread to the rest of the
    // machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mount --make-rprivate: ") + ErrorText(errno);
    }
    return "";
  }();
  return reason;
}

bool MountTmpfs(const std::string& where) {
  return ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
}

}  // namespace

PrivateSystemd::PrivateSystemd() {
  skip_reason_ = EnterPrivateNamespace();
  if (!skip_reason_.empty()) return;
  if (!Exists("/etc/systemd/system")) {
    skip_reason_ = "no /etc/systemd/system to mount over";
    return;
  }
  // All of /run/systemd, not only its journal folder: /run/systemd/system must be absent
  // unless a test lays it there, or a real systemd would be asked to reload.
  const std::string run = Exists("/run/systemd") ? "/run/systemd" : "/run";
  for (const std::string& where : {std::string("/etc/systemd/system"), run}) {
    if (!MountTmpfs(where)) {
      skip_reason_ = "mount tmpfs on " + where + ": " + ErrorText(errno);
      return;
    }
    mounts_.push_back(where);
  }
  ::mkdir("/run/systemd", 0755);
  ::mkdir("/run/systemd/journal", 0755);
  journal_.emplace("/run/systemd/journal/socket");
  // Journal() may be called only when SkipReason() is empty: the earlier returns leave journal_
  // without a value.
  if (!journal_->Valid()) skip_reason_ = "cannot bind the journal socket";
}

PrivateSystemd::~PrivateSystemd() {
  // The socket's destructor unlinks its path, which must still lead into the tmpfs; after the
  // unmount it would name the machine's own journal socket.
  journal_.reset();
  // Newest first, as they were stacked. (clang 14 cannot read this library's reverse view.)
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {  // NOLINT(modernize-loop-convert)
    ::umount2(it->c_str(), MNT_DETACH);
  }
}

std::string BinDir() { return NamedProgramsFolder().value_or(""); }

}  // namespace quellorn::test_support
