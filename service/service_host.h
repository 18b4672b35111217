#pragma once

// TService1: the service "Service1" whose one job is to start the speech server when the
// service starts and to end it when the service stops. Its handlers run on the service's
// worker thread, one after the other, so ServerProcess needs no lock.

#include "common/fd.h"
#include "platform/service/service.h"

namespace quellorn {

class TService1 : public service::TService {
 public:
  TService1();

  service::ServiceController GetServiceController() override;

  // Launches "Quellorn" from this program's own folder: no arguments, this program's
  // environment and current directory, descriptors 0 to 2 only. Neither waits for it nor
  // watches it; a failed launch is not reported.
  void ServiceStart(service::TService* sender, bool& started);

  // Kills the launched speech server at once, so it runs none of its closing steps, and does
  // not wait for it.
  void ServiceStop(service::TService* sender, bool& stopped);

  // A pidfd of the launched speech server; invalid until a launch succeeds. It keeps naming
  // that one process after it has ended, and is closed when the host ends.
  const Fd& ServerProcess() const { return server_process_; }

 private:
  Fd server_process_;
};

}  // namespace quellorn
