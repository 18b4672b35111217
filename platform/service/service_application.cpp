#include "platform/service/service_application.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "common/fd.h"
#include "common/program_path.h"
#include "platform/service/command_line.h"
#include "platform/service/os_error.h"
#include "platform/service/process.h"
#include "platform/service/service_manager.h"

namespace quellorn::service {

namespace {

// The signals that carry control codes; every other signal keeps its default action.
sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, signal);
  return set;
}

void ShowMessage(std::ostream& stream, const std::string& title, const std::string& text) {
  stream << title << ": " << text << std::endl;
}

// Where the service main routine and the dispatcher meet: the registered handler, and the
// news that the routine has returned. The eventfd wakes the dispatcher's poll for both.
class DispatchTable {
 public:
  DispatchTable() : wake_(::eventfd(0, EFD_CLOEXEC)) {}
  bool Valid() const { return wake_.Valid(); }
  int WakeFd() const { return wake_.Get(); }

  void Register(ServiceController controller) {
    std::lock_guard lock(mutex_);
    controller_ = std::move(controller);
    Wake();
  }
  void Finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    Wake();
  }
  bool Registered() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(controller_);
  }
  bool Finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  ServiceController Controller() const {
    std::lock_guard lock(mutex_);
    return controller_;
  }
  void Drain() {
    eventfd_t ignored;
    ::eventfd_read(wake_.Get(), &ignored);
  }

 private:
  void Wake() { ::eventfd_write(wake_.Get(), 1); }

  Fd wake_;
  mutable std::mutex mutex_;
  ServiceController controller_;
  bool finished_ = false;
};

}  // namespace

bool SystemIsGoingDown() {
  if (::access("/run/systemd/system", F_OK) != 0) return false;
  // systemd answers even while it takes the system down; the limit only keeps a wedged
  // manager from holding the stop, which then ends the speech server as a plain stop would.
  CommandResult result =
      RunCommand({"systemctl", "is-system-running"}, std::chrono::milliseconds(3000));
  return result.output.rfind("stopping", 0) == 0;
}

TServiceApplication::TServiceApplication()
    : shutdown_probe_(SystemIsGoingDown), program_path_(ProgramPath()) {}

int TServiceApplication::Run(const std::vector<std::string>& args) {
  const ServiceCommand command = ParseServiceCommandLine(args);
  try {
    switch (command.action) {
      case ServiceAction::kInstall:
        return Install(command.silent);
      case ServiceAction::kUninstall:
        return Uninstall(command.silent);
      case ServiceAction::kRun:
        return RunAsService(args);
    }
  } catch (const std::exception& error) {
    // Only a manager that could not be opened gets here; everything after that is reported
    // in the installation's and removal's own terms.
    ShowMessage(std::cerr, "Application Error", error.what());
    return 1;
  }
  return 0;
}

int TServiceApplication::Install(bool silent) {
  return ChangeRegistration(silent, "install", [this](TServiceManager& manager) {
    manager.CreateService(service_->Name(), service_->DisplayName(), program_path_);
  });
}

int TServiceApplication::Uninstall(bool silent) {
  return ChangeRegistration(silent, "uninstall", [this](TServiceManager& manager) {
    manager.DeleteService(service_->Name());
  });
}

// The exit code is 0 either way: the operator learns of a failure from its message.
int TServiceApplication::ChangeRegistration(bool silent, const std::string& verb,
                                            const std::function<void(TServiceManager&)>& change) {
  TServiceManager manager = TServiceManager::Open();
  try {
    change(manager);
  } catch (const std::exception& error) {
    ShowMessage(std::cerr, "Error",
                "Service \"" + service_->DisplayName() + "\" failed to " + verb +
                    " with error: \"" + error.what() + "\"");
    return 0;
  }
  if (!silent) ShowMessage(std::cout, "Information", "Service " + verb + "ed successfully");
  return 0;
}

int TServiceApplication::RunAsService(const std::vector<std::string>& args) {
  const TEventLogger program_log(FileNameOf(program_path_));
  // Blocked before any thread exists, so that every thread inherits the mask and the
  // signals wait in the dispatcher's signalfd instead of ending the program.
  const sigset_t signals = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The main thread's loop has one message to wait for: the dispatcher's end.
  std::promise<int> quit;
  std::future<int> quit_message = quit.get_future();
  std::jthread dispatcher([this, &args, &quit] {
    try {
      quit.set_value(Dispatch(args));
    } catch (...) {
      quit.set_exception(std::current_exception());
    }
  });
  try {
    int error = quit_message.get();
    if (error != 0) program_log.LogMessage(SysErrorMessage(error));
  } catch (const std::exception& error) {
    program_log.LogMessage(error.what());
  }
  return 0;
}

int TServiceApplication::Dispatch(const std::vector<std::string>& args) {
  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  if (notify_socket == nullptr || *notify_socket == '\0') return ENOTCONN;

  const sigset_t signals = ControlSignals();
  Fd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (!signal_fd) return errno;
  DispatchTable table;
  if (!table.Valid()) return errno;

  std::jthread service_main([this, &args, &table] {
    // Reached on the worker's own failures too: the service main routine logs them itself.
    service_->Main(
        args, [&table](ServiceController controller) { table.Register(std::move(controller)); });
    table.Finish();
  });

  while (!table.Finished()) {
    // Signals stay queued until a handler is registered, so an early stop is not lost.
    pollfd entries[2] = {{table.WakeFd(), POLLIN, 0}, {signal_fd.Get(), POLLIN, 0}};
    const nfds_t count = table.Registered() ? 2 : 1;
    if (::poll(entries, count, -1) < 0) {
      if (errno == EINTR) continue;
      throw EOSError(errno);
    }
    if (entries[0].revents & POLLIN) table.Drain();
    if (count < 2 || !(entries[1].revents & POLLIN)) continue;

    signalfd_siginfo info;
    if (::read(signal_fd.Get(), &info, sizeof info) != sizeof info) continue;
    std::optional<ControlCode> code;
    switch (info.ssi_signo) {
      case SIGTERM:
        code = shutdown_probe_() ? ControlCode::kShutdown : ControlCode::kStop;
        break;
      case SIGUSR1:
        code = ControlCode::kPause;
        break;
      case SIGUSR2:
        code = ControlCode::kContinue;
        break;
      case SIGHUP:
        code = ControlCode::kInterrogate;
        break;
    }
    if (code) table.Controller()(*code);
  }
  return 0;
}

}  // namespace quellorn::service
