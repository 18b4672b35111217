/*
 * Checks switches, error texts and the unit file by direct calls, and the life of a service by
 * forking it and sending it real signals. SIGUSR1 pauses, SIGUSR2 continues, SIGHUP asks for the
 * current state, and SIGTERM stops the service or, during a system shutdown, shuts it down. The
 * child reports its states to a datagram socket that the parent reads, and its events leave words
 * in a file that is read once the child has ended. The journal tests also compare the error
 * entries the child logged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/service/command_line.h"
#include "platform/service/os_error.h"
#include "platform/service/service.h"
#include "platform/service/service_application.h"
#include "platform/service/service_manager.h"
#include "tests/platform/service/service_test_support.h"

namespace quellorn::service {
namespace {

using ::quellorn::test_support::DatagramSocket;
using ::quellorn::test_support::DrainJournal;
using ::quellorn::test_support::PrivateSystemd;
using ::quellorn::test_support::ReadFile;
using ::quellorn::test_support::StatesUntil;
using ::quellorn::test_support::TempFolder;
using ::quellorn::test_support::WaitForExit;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A switch is one "/" or "-" followed by the whole word in either letter case; other arguments are
// ignored. Of two actions the later wins, so "/UNINSTALL", "/INSTALL" installs. Silence may come
// before or after the action, but without an action the result is a plain run that is not silent.
TEST(CommandLine, SwitchesAndTheirMatchingRules) {
  const ServiceCommand run{ServiceAction::kRun, false};
  const ServiceCommand install{ServiceAction::kInstall, false};
  const ServiceCommand uninstall{ServiceAction::kUninstall, false};
  const ServiceCommand install_silent{ServiceAction::kInstall, true};
  const ServiceCommand uninstall_silent{ServiceAction::kUninstall, true};
  const std::vector<std::pair<std::vector<std::string>, ServiceCommand>> cases = {
      {{}, run},
      {{"/install"}, install},
      {{"-INSTALL"}, install},
      {{"/Install"}, install},
      {{"INSTALL"}, run},
      {{"/INSTALL:x"}, run},
      {{"--INSTALL"}, run},
      {{"/"}, run},
      {{""}, run},
      {{"/UNINSTALL"}, uninstall},
      {{"-uninstall", "extra", "words"}, uninstall},
      {{"/UNINSTALL", "/INSTALL"}, install},
      {{"/SILENT"}, run},
      {{"-silent", "UNINSTALL"}, run},
      {{"/INSTALL", "/SILENT"}, install_silent},
      {{"/silent", "-Uninstall"}, uninstall_silent},
      {{"/INSTALL", "SILENT"}, install},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(ParseServiceCommandLine(args), expected) << ::testing::PrintToString(args);
  }
}

// Code 0 means there is no system message to show, so its text is a fixed sentence without a
// number. The exception must carry the same text as the function.
TEST(ErrorText, CarriesTheCodeAndTheSystemMessage) {
  const std::vector<std::pair<int, std::string>> cases = {
      {EEXIST, "System Error.  Code: 17.\r\nFile exists"},
      {ENOENT, "System Error.  Code: 2.\r\nNo such file or directory"},
      {EACCES, "System Error.  Code: 13.\r\nPermission denied"},
      {0, "A call to an OS function failed"},
  };
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(SystemErrorText(code), expected);
    EXPECT_STREQ(EOSError(code).what(), expected.c_str());
  }
}

TEST(UnitFile, QuotesTheProgramPathForExecStart) {
  // The whole text is compared, so any change to the unit needs one here. Type=notify makes
  // systemd hand over the NOTIFY_SOCKET that the tests below set by hand, and ExecReload sends the
  // SIGHUP that they send directly.
  EXPECT_EQ(UnitFileText("QuellornMain", "/opt/quellorn/QuellornMain"),
            "[Unit]\n"
            "Description=QuellornMain\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/quellorn/QuellornMain\"\n"
            "ExecReload=/bin/kill -HUP $MAINPID\n"
            "KillMode=process\n"
            "TimeoutStartSec=5s\n"
            "LimitNOFILE=65536\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // A blank stays inside the quotes; "%" would start a specifier, '"' and '\' an escape.
  EXPECT_THAT(UnitFileText("QuellornMain", "/opt/My \"100%\" a\\b/QuellornMain"),
              ::testing::HasSubstr("\nExecStart=\"/opt/My \\\"100%%\\\" a\\\\b/QuellornMain\"\n"));
}

// A service whose events each write a word to a file, so the parent sees which ran.
class TestService : public TService {
 public:
  explicit TestService(const std::string& record) : TService("Service1", "QuellornMain") {
    // `record` is captured by value because the handlers outlive the constructor's argument. The
    // stream is a temporary that closes at the end of its statement, so the word is written out
    // before the handler returns; the child leaves through _exit, which would not flush an open
    // stream.
    auto note = [record](const char* word) {
      std::ofstream(record, std::ios::app) << word << "\n";
    };
    OnStart = [note](TService*, bool&) { note("start"); };
    OnStop = [note](TService*, bool&) { note("stop"); };
    OnPause = [note](TService*, bool&) { note("pause"); };
    OnContinue = [note](TService*, bool&) { note("continue"); };
    OnShutdown = [note](TService*) { note("shutdown"); };
  }
  // The returned function holds `this` and must not be called once the service is gone.
  ServiceController GetServiceController() override {
    return [this](ControlCode code) { Controller(code); };
  }
};

struct Step {
  int signal;  // 0: none, only the reports of starting
  std::vector<std::string> states;
};

// Runs the service in a forked child, as the host program would run it, with real signals.
class ServiceRun : public ::testing::Test {
 protected:
  // `adjust` runs in the child before the application takes the service, so it can replace event
  // handlers without touching the parent. `notify_path` is a parameter so that a test can name a
  // socket that does not exist.
  pid_t Fork(const std::function<void(TestService&)>& adjust, bool shutting_down,
             const std::string& notify_path) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Remains 99 if anything throws before Run returns, which then fails the parent's check for
    // exit code 0.
    int code = 99;
    try {
      ::setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
      auto service = std::make_unique<TestService>(record_);
      adjust(*service);
      TServiceApplication application;
      // The probe decides what SIGTERM means: with true the service gets its shutdown event
      // instead of its stop event.
      application.SetShutdownProbe([shutting_down] { return shutting_down; });
      application.CreateForm(std::move(service));
      code = application.Run({});
    } catch (...) {
    }
    ::_exit(code);
  }

  // Walks the steps, then expects the child to have ended with exit code 0.
  void Walk(pid_t pid, const std::vector<Step>& steps) {
    // Waiting for the last state of a step keeps the next signal from overtaking the current one.
    // Every step therefore needs at least one state, and the reports must match in number and
    // order.
    for (const Step& step : steps) {
      if (step.signal != 0) ::kill(pid, step.signal);
      EXPECT_THAT(StatesUntil(notify_, step.states.back()), ElementsAreArray(step.states))
          << "after signal " << step.signal;
    }
    int status = WaitForExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::string Record() const { return ReadFile(record_); }

  // Must stay the first member: the two below take their paths from it while they are initialized.
  TempFolder dir_;
  std::string record_ = dir_.File("events");
  DatagramSocket notify_{dir_.File("notify")};
};

const Step kStart{0, {"start-pending", "start-pending", "running"}};

// SIGHUP repeats the current state and runs no event, so the seven steps leave five words in the
// record.
TEST_F(ServiceRun, ControlsWalkTheStatesAndAStopWhilePausedEndsIt) {
  pid_t pid = Fork([](TestService&) {}, false, notify_.Path());
  Walk(pid, {kStart,
             {SIGUSR1, {"pause-pending", "paused"}},
             {SIGHUP, {"paused"}},
             {SIGUSR2, {"continue-pending", "running"}},
             {SIGHUP, {"running"}},
             {SIGUSR1, {"pause-pending", "paused"}},
             {SIGTERM, {"stop-pending", "stopped"}}});
  EXPECT_EQ(Record(), "start\npause\ncontinue\npause\nstop\n");
}

// The reported states are the same as for an ordinary stop; only the record tells the two apart.
TEST_F(ServiceRun, SystemShutdownStopsWithoutTheStopEvent) {
  pid_t pid = Fork([](TestService&) {}, true, notify_.Path());
  Walk(pid, {kStart, {SIGTERM, {"stop-pending", "stopped"}}});
  EXPECT_EQ(Record(), "start\nshutdown\n");
}

TEST_F(ServiceRun, NoSwitchWithoutNotifySocketEndsAtOnce) {
  // Forks by itself because Fork would set NOTIFY_SOCKET. "/SILENT" alone still asks for a run,
  // which without the socket ends with code 0 and no event.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("NOTIFY_SOCKET");
    TServiceApplication application;
    application.CreateForm(std::make_unique<TestService>(record_));
    ::_exit(application.Run({"/SILENT"}));
  }
  int status = WaitForExit(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Record(), "");
}

// The same, with the journal the test reads; needs root for the private mounts.
class ServiceRunWithJournal : public ServiceRun {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!systemd_.SkipReason().empty()) GTEST_SKIP() << systemd_.SkipReason();
  }
  std::vector<std::string> JournalMessages() {
    std::vector<std::string> messages;
    for (auto& entry : DrainJournal(systemd_.Journal())) {
      EXPECT_EQ(entry["SYSLOG_IDENTIFIER"], "Service1");
      // 3 is the syslog priority for errors.
      EXPECT_EQ(entry["PRIORITY"], "3");
      messages.push_back(entry["MESSAGE"]);
    }
    return messages;
  }
  PrivateSystemd systemd_;
};

TEST_F(ServiceRunWithJournal, AFailedControlIsLoggedAndTheStateBeforeReportedAgain) {
  struct Case {
    std::string name;
    std::function<void(TestService&)> adjust;
    bool shutting_down;
    std::vector<Step> steps;
    // The exact entries expected; an empty list means that nothing may be logged, as when an event
    // refuses by clearing its flag instead of throwing.
    std::vector<std::string> journal;
  };
  // Fails the first time only, so that a later stop can still end the service.
  auto once = [](const std::function<void(bool&)>& fail) {
    // Shared because std::function copies its callable: with a plain bool, each copy would fail
    // once on its own.
    auto failed = std::make_shared<bool>(false);
    return [fail, failed](bool& flag) {
      if (!*failed) {
        *failed = true;
        fail(flag);
      }
    };
  };
  auto boom = [](bool&) { throw std::runtime_error("boom"); };
  auto refuse = [](bool& flag) { flag = false; };
  const Step stop{SIGTERM, {"stop-pending", "stopped"}};
  const std::vector<Case> cases = {
      {"start throws",
       [boom](TestService& s) { s.OnStart = [boom](TService*, bool& f) { boom(f); }; },
       false,
       {{0, {"start-pending", "start-pending", "stopped"}}},
       {"Service failed on start: boom"}},
      {"start refused",
       [refuse](TestService& s) { s.OnStart = [refuse](TService*, bool& f) { refuse(f); }; },
       false,
       {{0, {"start-pending", "start-pending", "stopped"}}},
       {}},
      {"stop throws",
       [&](TestService& s) { s.OnStop = [f = once(boom)](TService*, bool& b) { f(b); }; },
       false,
       {kStart, {SIGTERM, {"stop-pending", "running"}}, stop},
       {"Service failed on stop: boom"}},
      {"stop refused",
       [&](TestService& s) { s.OnStop = [f = once(refuse)](TService*, bool& b) { f(b); }; },
       false,
       {kStart, {SIGTERM, {"stop-pending", "running"}}, stop},
       {}},
      {"pause throws",
       [boom](TestService& s) { s.OnPause = [boom](TService*, bool& f) { boom(f); }; },
       false,
       {kStart, {SIGUSR1, {"pause-pending", "running"}}, stop},
       {"Service failed on pause: boom"}},
      {"continue throws",
       [boom](TestService& s) { s.OnContinue = [boom](TService*, bool& f) { boom(f); }; },
       false,
       {kStart,
        {SIGUSR1, {"pause-pending", "paused"}},
        {SIGUSR2, {"continue-pending", "paused"}},
        stop},
       {"Service failed on continue: boom"}},
      {"shutdown throws",
       [](TestService& s) { s.OnShutdown = [](TService*) { throw std::runtime_error("boom"); }; },
       true,
       {kStart, stop},
       {"Service failed on shutdown: boom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Walk returns after the child has exited, so the journal then holds what this case logged,
    // and draining it leaves the next case a fresh start.
    Walk(Fork(c.adjust, c.shutting_down, notify_.Path()), c.steps);
    EXPECT_THAT(JournalMessages(), ElementsAreArray(c.journal));
  }
}

TEST_F(ServiceRunWithJournal, AFailedStatusReportIsLoggedAndTheServiceGoesOn) {
  pid_t pid = Fork([](TestService&) {}, false, dir_.File("no-such-socket"));
  // Three reports while starting, each failing; the service still runs and takes the stop.
  std::vector<std::string> messages;
  // With no socket to report to, the journal entries show how far starting has come. The stop
  // signal waits for all three, so that it does not arrive while the service is still starting.
  for (int i = 0; i < 3; ++i) {
    std::optional<std::string> entry =
        systemd_.Journal().Receive(quellorn::test_support::kPatience);
    ASSERT_TRUE(entry) << "report " << i;
    messages.push_back(quellorn::test_support::ParseJournal(*entry)["MESSAGE"]);
  }
  ::kill(pid, SIGTERM);
  int status = WaitForExit(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const std::string& message : JournalMessages()) messages.push_back(message);
  // Three failed reports from starting and two from stopping, "stop-pending" and "stopped", make
  // five.
  EXPECT_THAT(messages, ElementsAreArray(std::vector<std::string>(5, "No such file or directory")));
  EXPECT_EQ(Record(), "start\nstop\n");
}

}  // namespace
}  // namespace quellorn::service
