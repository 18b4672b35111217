#pragma once

// TService: one service of the host with its status reports, its worker thread and the control
// codes that reach it. Thread use: Controller() is called on the dispatcher thread, Main() on
// the service main thread, the events on the worker thread; everything they share is behind
// one lock.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service/event_log.h"

namespace quellorn::service {

enum class ServiceState {
  kStopped,
  kStartPending,
  kStopPending,
  kRunning,
  kContinuePending,
  kPausePending,
  kPaused,
};

// The name a status report gives the state ("start-pending", "running", ...).
const char* StateName(ServiceState state);

// Control codes with the values the service control interface gives them.
enum class ControlCode : int {
  kStop = 1,
  kPause = 2,
  kContinue = 3,
  kInterrogate = 4,
  kShutdown = 5,
};

class TService;

// The handler registered for the service; it receives every control code.
using ServiceController = std::function<void(ControlCode code)>;

class TService {
 public:
  // Each event gets a flag that is true on entry; leaving it false refuses the step.
  using StartEvent = std::function<void(TService* sender, bool& started)>;
  using StopEvent = std::function<void(TService* sender, bool& stopped)>;
  using PauseEvent = std::function<void(TService* sender, bool& paused)>;
  using ContinueEvent = std::function<void(TService* sender, bool& continued)>;
  using ShutdownEvent = std::function<void(TService* sender)>;

  TService(std::string name, std::string display_name);
  virtual ~TService() = default;
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& DisplayName() const { return display_name_; }
  ServiceState Status() const;

  // The handler to register: each service supplies its own, which hands the code on to
  // Controller().
  virtual ServiceController GetServiceController() = 0;

  // Queues `code` for the worker and wakes a paused worker. Never blocks on the worker.
  void Controller(ControlCode code);

  // The service main routine: registers the handler through `register_handler`, runs the
  // worker until a stop or shutdown ends it and reports stopped.
  void Main(const std::vector<std::string>& args,
            const std::function<void(ServiceController)>& register_handler);

  const std::vector<std::string>& Params() const { return params_; }

  StartEvent OnStart;
  StopEvent OnStop;
  PauseEvent OnPause;
  ContinueEvent OnContinue;
  ShutdownEvent OnShutdown;

 private:
  void Execute();                    // the worker thread
  void ProcessRequests();            // returns after a stop or shutdown
  bool DoControl(ControlCode code);  // false when the worker is to end
  bool DoStop();
  void DoPause();
  void DoContinue();
  void DoShutdown();

  ControlCode TakeControl();
  void Suspend();
  void SetStatus(ServiceState state);
  void ReportStatus();

  const std::string name_;
  const std::string display_name_;
  const TEventLogger logger_;
  std::vector<std::string> params_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ControlCode> controls_;
  bool suspended_ = false;
  ServiceState status_ = ServiceState::kStopped;
};

}  // namespace quellorn::service
