// QuellornMain run for real: installed into and removed from a private /etc/systemd/system,
// run as the service with the test's own notify and journal sockets, controlled by signals,
// with a stand-in speech server beside it.

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "tests/platform/service/service_test_support.h"
#include "tests/support/loopback_client.h"
#include "tests/support/poll_until.h"
#include "tests/support/process_info.h"

namespace quellorn::service {
namespace {

using namespace ::quellorn::test_support;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

constexpr char kUnit[] = "/etc/systemd/system/Service1.service";
constexpr char kLink[] = "/etc/systemd/system/multi-user.target.wants/Service1.service";

// What the stand-in wrote down about its start.
struct Launched {
  pid_t pid = 0;
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::string> env;
  std::set<int> fds;
  std::string sigblk;
};

Launched ParseLaunch(pid_t pid, const std::string& text) {
  Launched launched;
  launched.pid = pid;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string key = line.substr(0, line.find(' '));
    const std::string value = line.substr(line.find(' ') + 1);
    if (key == "argv") launched.argv.push_back(value);
    if (key == "cwd") launched.cwd = value;
    if (key == "env") launched.env.push_back(value);
    if (key == "fd") launched.fds.insert(std::stoi(value));
    if (key == "sigblk") launched.sigblk = value;
  }
  return launched;
}

std::string LinkTarget(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
  return length < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(length));
}

bool KilledBySigkill(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
bool ExitedWithZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!systemd_.SkipReason().empty()) GTEST_SKIP() << systemd_.SkipReason();
    // The speech server outlives the host that launched it; as subreaper the test inherits
    // it and can see how it ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    CopyFile(QUELLORN_HOST_PATH, Host());
    ::mkdir((dir_.File("bin")).c_str(), 0755);
  }

  void TearDown() override {
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
    for (const Launched& launched : Launches()) ::kill(launched.pid, SIGKILL);
    // Whatever else came to the test as subreaper (helpers of a real server) goes too.
    for (int round = 0; round < 100; ++round) {
      for (pid_t pid : ChildrenOf(::getpid())) ::kill(pid, SIGKILL);
      int status;
      pid_t reaped = ::waitpid(-1, &status, WNOHANG);
      if (reaped < 0) break;
      if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string Host() const { return dir_.File("QuellornMain"); }
  void PlaceStandIn() { CopyFile(QUELLORN_STANDIN_PATH, dir_.File("Quellorn")); }

  std::vector<std::string> Env(const std::optional<std::string>& notify) const {
    std::vector<std::string> env = {"PATH=" + (dir_.File("bin")) + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                    "QUELLORN_TEST_MARK=left alone"};
    if (notify) env.push_back("NOTIFY_SOCKET=" + *notify);
    return env;
  }

  Finished RunHost(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
    args.insert(args.begin(), Host());
    return test_support::Run({args, Env(std::nullopt), "/", uid});
  }

  // Starts the host as systemd would start the service and waits until it reports running.
  pid_t StartService(DatagramSocket& notify, Launch launch = {}) {
    launch.argv = {Host()};
    launch.env = Env(notify.Path());
    if (launch.cwd.empty()) launch.cwd = "/";
    pid_t pid = Start(launch, dir_.File("host-out-" + std::to_string(started_.size())),
                      dir_.File("host-err-" + std::to_string(started_.size())));
    started_.push_back(pid);
    EXPECT_THAT(StatesUntil(notify, "running"),
                ElementsAre("start-pending", "start-pending", "running"));
    return pid;
  }

  void Stop(pid_t host, DatagramSocket& notify) {
    ::kill(host, SIGTERM);
    EXPECT_THAT(StatesUntil(notify, "stopped"), ElementsAre("stop-pending", "stopped"));
    EXPECT_TRUE(ExitedWithZero(WaitForExit(host)));
  }

  std::vector<Launched> Launches() const {
    std::vector<Launched> launches;
    if (DIR* folder = ::opendir(dir_.path().c_str())) {
      while (dirent* entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        if (name.rfind("launch-", 0) != 0 || name.find('.') != std::string::npos) continue;
        pid_t pid = std::stoi(name.substr(7));
        launches.push_back(ParseLaunch(pid, ReadFile(dir_.File(name))));
      }
      ::closedir(folder);
    }
    return launches;
  }

  // Waits until the stand-in has been started `count` times in all; returns the newest.
  Launched WaitForLaunch(std::size_t count, const std::set<pid_t>& known = {}) {
    Launched newest{};
    const bool launched = PollUntil(
        [&] {
          std::vector<Launched> launches = Launches();
          if (launches.size() < count) return false;
          for (const Launched& one : launches) {
            if (!known.count(one.pid)) {
              newest = one;
              return true;
            }
          }
          return false;
        },
        kPatience);
    if (!launched) ADD_FAILURE() << "the stand-in was not launched";
    return newest;
  }

  // A systemctl that writes down its arguments and says the system is in `state`.
  void FakeSystemctl(const std::string& state) {
    WriteFile(dir_.File("bin/systemctl"),
              "#!/bin/sh\necho \"$*\" >> '" + (dir_.File("systemctl.log")) +
                  "'\n[ \"$1\" = is-system-running ] && echo " + state + "\nexit 0\n",
              0755);
  }

  std::vector<Fields> Journal() { return DrainJournal(systemd_.Journal()); }

  PrivateSystemd systemd_;
  TempFolder dir_;
  std::vector<pid_t> started_;
};

TEST_F(ServiceHost, InstallReinstallRemoveRemoveAgain) {
  const std::string installed = "Information: Service installed successfully\n";
  const std::string removed = "Information: Service uninstalled successfully\n";
  const std::string exists =
      "Error: Service \"QuellornMain\" failed to install with error: \"System Error.  Code: "
      "17.\r\nFile exists\"\n";
  const std::string missing =
      "Error: Service \"QuellornMain\" failed to uninstall with error: \"System Error.  Code: "
      "2.\r\nNo such file or directory\"\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    bool unit_after;
  };
  const std::vector<Case> cases = {
      {{"/install"}, installed, "", true},
      {{"-INSTALL", "/SILENT"}, "", exists, true},
      {{"/Uninstall"}, removed, "", false},
      {{"-uninstall"}, "", missing, false},
      {{"/UNINSTALL", "/INSTALL"}, installed, "", true},
      {{"/uninstall", "/silent"}, "", "", false},
      {{"/UNINSTALL", "-SILENT"}, "", missing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Finished finished = RunHost(c.args);
    EXPECT_TRUE(ExitedWithZero(finished.status)) << finished.status;
    EXPECT_EQ(finished.out, c.out);
    EXPECT_EQ(finished.err, c.err);
    EXPECT_EQ(Exists(kUnit), c.unit_after);
    EXPECT_EQ(Exists(kLink), c.unit_after);
    if (c.unit_after) {
      EXPECT_EQ(ReadFile(kUnit),
                "[Unit]\nDescription=QuellornMain\n\n[Service]\nType=notify\nNotifyAccess=main\n"
                "ExecStart=\"" +
                    Host() +
                    "\"\nExecReload=/bin/kill -HUP $MAINPID\n"
                    "KillMode=process\nTimeoutStartSec=5s\nLimitNOFILE=65536\n\n[Install]\n"
                    "WantedBy=multi-user.target\n");
      EXPECT_EQ(LinkTarget(kLink), kUnit);
    }
  }
  EXPECT_THAT(Journal(), IsEmpty());
}

TEST_F(ServiceHost, WithoutWriteAccessOnlyTheApplicationErrorShows) {
  const std::string denied = "Application Error: System Error.  Code: 13.\r\nPermission denied\n";
  const std::string read_only =
      "Application Error: System Error.  Code: 30.\r\nRead-only file system\n";
  struct Case {
    std::string name;
    std::optional<uid_t> uid;
    bool read_only_mount;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"unprivileged user", 65534, false, denied},
      {"read-only unit folder", std::nullopt, true, read_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool unit_present : {false, true}) {
      if (unit_present) {
        ASSERT_TRUE(ExitedWithZero(RunHost({"/install", "/silent"}).status));
      }
      if (c.read_only_mount) {
        ASSERT_EQ(::mount("/etc/systemd/system", "/etc/systemd/system", nullptr, MS_BIND, nullptr),
                  0);
        ASSERT_EQ(::mount(nullptr, "/etc/systemd/system", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                          nullptr),
                  0);
      }
      Finished finished = RunHost({unit_present ? "/uninstall" : "/install"}, c.uid);
      if (c.read_only_mount) ::umount2("/etc/systemd/system", 0);
      EXPECT_TRUE(WIFEXITED(finished.status) && WEXITSTATUS(finished.status) == 1)
          << finished.status;
      EXPECT_EQ(finished.out, "");
      EXPECT_EQ(finished.err, c.err);
      EXPECT_EQ(Exists(kUnit), unit_present);
      if (unit_present) {
        ASSERT_TRUE(ExitedWithZero(RunHost({"/uninstall", "/silent"}).status));
      }
    }
  }
}

TEST_F(ServiceHost, ReloadsSystemdOnlyWhenItRuns) {
  FakeSystemctl("running");
  for (bool systemd_runs : {false, true}) {
    SCOPED_TRACE(systemd_runs);
    if (systemd_runs) {
      ASSERT_EQ(::mkdir("/run/systemd/system", 0755), 0);
    }
    ::unlink((dir_.File("systemctl.log")).c_str());
    EXPECT_EQ(RunHost({"/install"}).out, "Information: Service installed successfully\n");
    EXPECT_EQ(RunHost({"/uninstall"}).out, "Information: Service uninstalled successfully\n");
    EXPECT_EQ(ReadFile(dir_.File("systemctl.log")),
              systemd_runs ? "daemon-reload\ndaemon-reload\n" : "");
  }
  ::rmdir("/run/systemd/system");
}

TEST_F(ServiceHost, RunByHandEndsWithOneJournalEntry) {
  // None of these is a switch, so each tries to run as the service.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"INSTALL"}, {"/INSTALL:x"}, {"--install"}, {"/SILENT"}, {"SILENT", "/bogus"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Finished finished = RunHost(args);
    EXPECT_TRUE(ExitedWithZero(finished.status)) << finished.status;
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "");
    EXPECT_FALSE(Exists(kUnit));
    std::vector<Fields> entries = Journal();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["SYSLOG_IDENTIFIER"], "QuellornMain");
    EXPECT_EQ(entries[0]["PRIORITY"], "3");
    EXPECT_EQ(entries[0]["MESSAGE"], "Transport endpoint is not connected");
  }
}

TEST_F(ServiceHost, StartLaunchesTheServerPlainlyAndStopKillsIt) {
  PlaceStandIn();
  DatagramSocket notify(dir_.File("notify"));
  TempFolder cwd;
  // A descriptor the host itself inherited must not reach the speech server either.
  int stray = ::open("/dev/null", O_RDONLY);
  pid_t host = StartService(notify, {{}, {}, cwd.path(), std::nullopt, stray});
  ::close(stray);
  Launched server = WaitForLaunch(1);
  EXPECT_THAT(server.argv, ElementsAre(dir_.File("Quellorn")));
  EXPECT_EQ(server.cwd, cwd.path());
  EXPECT_THAT(server.env, UnorderedElementsAreArray(Env(notify.Path())));
  EXPECT_THAT(server.fds, ElementsAre(0, 1, 2));
  EXPECT_EQ(server.sigblk, "0000000000000000");

  Stop(host, notify);
  EXPECT_TRUE(KilledBySigkill(WaitForExit(server.pid)));
  EXPECT_THAT(Journal(), IsEmpty());
}

TEST_F(ServiceHost, WithoutTheServerProgramTheServiceStillRunsAndStops) {
  DatagramSocket notify(dir_.File("notify"));
  pid_t host = StartService(notify);
  ::kill(host, SIGHUP);
  EXPECT_THAT(StatesUntil(notify, "running"), ElementsAre("running"));
  Stop(host, notify);
  EXPECT_THAT(Launches(), IsEmpty());
  EXPECT_THAT(Journal(), IsEmpty());
}

TEST_F(ServiceHost, ASecondStartLaunchesASecondServerAndLeavesTheFirstAlone) {
  PlaceStandIn();
  DatagramSocket first_notify(dir_.File("notify-1"));
  DatagramSocket second_notify(dir_.File("notify-2"));
  pid_t first_host = StartService(first_notify);
  Launched first = WaitForLaunch(1);
  pid_t second_host = StartService(second_notify);
  Launched second = WaitForLaunch(2, {first.pid});
  ASSERT_NE(first.pid, second.pid);

  Stop(second_host, second_notify);
  EXPECT_TRUE(KilledBySigkill(WaitForExit(second.pid)));
  EXPECT_TRUE(ProcessAlive(first.pid));
  Stop(first_host, first_notify);
  EXPECT_TRUE(KilledBySigkill(WaitForExit(first.pid)));
}

TEST_F(ServiceHost, AServerThatEndedByItselfGoesUnnoticed) {
  PlaceStandIn();
  DatagramSocket notify(dir_.File("notify"));
  pid_t host = StartService(notify);
  Launched server = WaitForLaunch(1);
  ::kill(server.pid, SIGTERM);
  PollUntil([&] { return !ProcessAlive(server.pid); }, kPatience);
  ::kill(host, SIGHUP);
  EXPECT_THAT(StatesUntil(notify, "running"), ElementsAre("running"));
  Stop(host, notify);
  EXPECT_TRUE(WIFSIGNALED(WaitForExit(server.pid)));
  EXPECT_THAT(Journal(), IsEmpty());
}

TEST_F(ServiceHost, PauseAndContinueLeaveTheServerRunning) {
  PlaceStandIn();
  DatagramSocket notify(dir_.File("notify"));
  pid_t host = StartService(notify);
  Launched server = WaitForLaunch(1);
  ::kill(host, SIGUSR1);
  EXPECT_THAT(StatesUntil(notify, "paused"), ElementsAre("pause-pending", "paused"));
  EXPECT_TRUE(ProcessAlive(server.pid));
  ::kill(host, SIGUSR2);
  EXPECT_THAT(StatesUntil(notify, "running"), ElementsAre("continue-pending", "running"));
  EXPECT_TRUE(ProcessAlive(server.pid));
  EXPECT_THAT(Launches(), ::testing::SizeIs(1));
  Stop(host, notify);
  EXPECT_TRUE(KilledBySigkill(WaitForExit(server.pid)));
}

TEST_F(ServiceHost, SigtermDuringSystemShutdownLeavesTheServerToTheSystem) {
  PlaceStandIn();
  ASSERT_EQ(::mkdir("/run/systemd/system", 0755), 0);
  for (const std::string state : {"stopping", "running"}) {
    SCOPED_TRACE(state);
    FakeSystemctl(state);
    DatagramSocket notify(dir_.File("notify-" + state));
    std::set<pid_t> known;
    for (const Launched& launched : Launches()) known.insert(launched.pid);
    pid_t host = StartService(notify);
    Launched server = WaitForLaunch(known.size() + 1, known);
    Stop(host, notify);
    if (state == "stopping") {
      EXPECT_TRUE(ProcessAlive(server.pid));
      ::kill(server.pid, SIGKILL);
    }
    EXPECT_TRUE(KilledBySigkill(WaitForExit(server.pid)));
  }
  EXPECT_EQ(ReadFile(dir_.File("systemctl.log")), "is-system-running\nis-system-running\n");
  ::rmdir("/run/systemd/system");
}

TEST_F(ServiceHost, RemovalWhileTheServiceRunsLeavesItRunning) {
  PlaceStandIn();
  ASSERT_EQ(RunHost({"/install"}).out, "Information: Service installed successfully\n");
  DatagramSocket notify(dir_.File("notify"));
  pid_t host = StartService(notify);
  Launched server = WaitForLaunch(1);
  EXPECT_EQ(RunHost({"/uninstall"}).out, "Information: Service uninstalled successfully\n");
  EXPECT_FALSE(Exists(kUnit));
  ::kill(host, SIGHUP);
  EXPECT_THAT(StatesUntil(notify, "running"), ElementsAre("running"));
  EXPECT_TRUE(ProcessAlive(server.pid));
  Stop(host, notify);
  EXPECT_TRUE(KilledBySigkill(WaitForExit(server.pid)));
}

// An HTTP answer from 127.0.0.1:port, or nothing when the connection is refused.
std::optional<std::string> HttpAnswer(std::uint16_t port) {
  // A port that is still bound by a stray process but never accepted must not hang the test.
  Fd socket = ConnectLoopback(port, std::chrono::seconds(10));
  if (!socket) return std::nullopt;
  SendBytes(socket.Get(), "GET /?cmd=listvoice HTTP/1.0\r\n\r\n");
  std::string text = ReadUntilClosed(socket.Get()).bytes;
  if (!text.starts_with("HTTP/1.")) return std::nullopt;
  return text;
}

TEST_F(ServiceHost, TheRealSpeechServerAnswersUntilTheStop) {
  const std::string server_program = BinDir() + "/Quellorn";
  if (BinDir().empty() || !Exists(server_program)) GTEST_SKIP() << "no " << server_program;
  // The whole program folder, so that whatever the server brings beside it comes along.
  if (DIR* bin = ::opendir(BinDir().c_str())) {
    while (dirent* entry = ::readdir(bin)) {
      const std::string name = entry->d_name;
      struct stat info;
      if (::stat((BinDir() + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          name != "strings.ini" && name != "QuellornMain") {
        CopyFile(BinDir() + "/" + name, dir_.File(name), info.st_mode & 07777);
      }
    }
    ::closedir(bin);
  }
  const std::uint16_t port = FreePort();
  ::mkdir((dir_.File("www")).c_str(), 0755);
  WriteFile(dir_.File("strings.ini"), "[Common]\r\nPort=" + std::to_string(port) +
                                          "\r\nIISRoot=" + (dir_.File("www/")) + "\r\n");
  DatagramSocket notify(dir_.File("notify"));
  pid_t host = StartService(notify);

  auto answered = [port] {
    return PollUntil([port] { return HttpAnswer(port).has_value(); }, kPatience,
                     std::chrono::milliseconds(50));
  };
  EXPECT_TRUE(answered());
  ::kill(host, SIGUSR1);
  EXPECT_THAT(StatesUntil(notify, "paused"), ElementsAre("pause-pending", "paused"));
  EXPECT_TRUE(answered());
  ::kill(host, SIGUSR2);
  EXPECT_THAT(StatesUntil(notify, "running"), ElementsAre("continue-pending", "running"));
  std::vector<pid_t> servers = ChildrenOf(host);
  ASSERT_EQ(servers.size(), 1u);
  Stop(host, notify);
  // Orphaned by the host, the killed server comes to the test; once reaped, its port is shut.
  EXPECT_TRUE(KilledBySigkill(WaitForExit(servers[0])));
  EXPECT_FALSE(HttpAnswer(port));
}

}  // namespace
}  // namespace quellorn::service
