#pragma once

// TServiceApplication: the host program around one service. It acts on the command line
// (install, remove, or run as the service) and, as the service, runs the main thread, the
// dispatcher thread that turns signals into control codes, and the service main thread.
// Used from the program's main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/service/service.h"
#include "platform/service/service_manager.h"

namespace quellorn::service {

// True while the whole system is going down, so that SIGTERM means shutdown rather than
// stop. Asks a running systemd for its state, as `systemctl is-system-running` prints it:
// "stopping" is the system shutting down. Without a running systemd it is never a shutdown.
bool SystemIsGoingDown();

class TServiceApplication {
 public:
  TServiceApplication();

  void CreateForm(std::unique_ptr<TService> service) { service_ = std::move(service); }

  // Replaces SystemIsGoingDown, for a system whose shutdown shows otherwise.
  void SetShutdownProbe(std::function<bool()> probe) { shutdown_probe_ = std::move(probe); }

  // Acts on `args` (the program name not among them) and returns the exit code.
  int Run(const std::vector<std::string>& args);

 private:
  int Install(bool silent);
  int Uninstall(bool silent);
  // Opens the service manager (raising when it cannot), makes one change to the registration
  // and reports how it went.
  int ChangeRegistration(bool silent, const std::string& verb,
                         const std::function<void(TServiceManager&)>& change);
  int RunAsService(const std::vector<std::string>& args);
  // The dispatcher thread's work: 0 when the service has run and stopped, otherwise the
  // errno that kept it from running.
  int Dispatch(const std::vector<std::string>& args);

  std::unique_ptr<TService> service_;
  std::function<bool()> shutdown_probe_;
  std::string program_path_;
};

}  // namespace quellorn::service
