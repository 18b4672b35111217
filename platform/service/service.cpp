/*
 * Runs one service as a state machine driven by queued control codes. Main starts a worker thread
 * and waits for it; the worker calls the start event, then takes codes one at a time from the
 * queue that Controller fills from another thread. A stop, pause or continue reports a pending
 * state, calls its event, and goes back to the earlier state if the event refuses. The lock covers
 * the queue, the suspended flag and the status, and is not held while events run or reports are
 * sent. Each status change is also reported to systemd.
 */
#include "platform/service/service.h"

#include <systemd/sd-daemon.h>

#include <exception>
#include <thread>

#include "platform/service/os_error.h"

namespace quellorn::service {

namespace {

const char* ControlName(ControlCode code) {
  switch (code) {
    case ControlCode::kStop:
      return "stop";
    case ControlCode::kPause:
      return "pause";
    case ControlCode::kContinue:
      return "continue";
    case ControlCode::kInterrogate:
      return "interrogate";
    case ControlCode::kShutdown:
      return "shutdown";
  }
  return "";
}

std::string Failed(const char* what, const std::exception& error) {
  return std::string("Service failed on ") + what + ": " + error.what();
}

}  // namespace

const char* StateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kStartPending:
      return "start-pending";
    case ServiceState::kStopPending:
      return "stop-pending";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kContinuePending:
      return "continue-pending";
    case ServiceState::kPausePending:
      return "pause-pending";
    case ServiceState::kPaused:
      return "paused";
  }
  return "";
}

TService::TService(std::string name, std::string display_name)
    : name_(std::move(name)), display_name_(std::move(display_name)), logger_(name_) {}

ServiceState TService::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void TService::Controller(ControlCode code) {
  std::lock_guard lock(mutex_);
  controls_.push_back(code);
  // Any code wakes a paused worker, an interrogate included; the status stays paused until a
  // handler changes it.
  suspended_ = false;
  wake_.notify_all();
}

void TService::Main(const std::vector<std::string>& args,
                    const std::function<void(ServiceController)>& register_handler) {
  params_ = args;
  // Codes can arrive from here on; they wait in the queue until the worker has finished starting.
  register_handler(GetServiceController());
  SetStatus(ServiceState::kStartPending);
  try {
    // Creating the thread can throw, which the catch below logs. Execute catches its own
    // exceptions, since one leaving a thread function would end the process.
    std::thread worker(&TService::Execute, this);
    worker.join();
  } catch (const std::exception& error) {
    logger_.LogMessage(Failed("execute", error));
  }
  SetStatus(ServiceState::kStopped);
}

void TService::Execute() {
  try {
    SetStatus(ServiceState::kStartPending);
    bool started = true;
    try {
      if (OnStart) OnStart(this, started);
    } catch (const std::exception& error) {
      logger_.LogMessage(Failed("start", error));
      return;
    }
    if (!started) return;
    SetStatus(ServiceState::kRunning);
    ProcessRequests();
  } catch (const std::exception& error) {
    logger_.LogMessage(Failed("execute", error));
  }
}

void TService::ProcessRequests() {
  for (;;) {
    ControlCode code = TakeControl();
    // Remembered because a failing event leaves a pending state behind: when OnPause throws in a
    // running service, the status goes from pause-pending back to running and the loop keeps
    // taking codes.
    const ServiceState before = Status();
    try {
      if (!DoControl(code)) return;
    } catch (const std::exception& error) {
      logger_.LogMessage(Failed(ControlName(code), error));
      // The system is going down regardless; a service that stays would only be killed.
      if (code == ControlCode::kShutdown) return;
      SetStatus(before);
    }
  }
}

bool TService::DoControl(ControlCode code) {
  switch (code) {
    case ControlCode::kStop:
      // A refused stop gives true here, so the worker carries on.
      return !DoStop();
    case ControlCode::kPause:
      DoPause();
      return true;
    case ControlCode::kContinue:
      DoContinue();
      return true;
    case ControlCode::kInterrogate:
      ReportStatus();
      return true;
    case ControlCode::kShutdown:
      DoShutdown();
      return false;
  }
  return true;
}

bool TService::DoStop() {
  const ServiceState before = Status();
  SetStatus(ServiceState::kStopPending);
  bool stopped = true;
  if (OnStop) OnStop(this, stopped);
  if (!stopped) SetStatus(before);
  return stopped;
}

void TService::DoPause() {
  const ServiceState before = Status();
  SetStatus(ServiceState::kPausePending);
  bool paused = true;
  if (OnPause) OnPause(this, paused);
  if (!paused) {
    SetStatus(before);
    return;
  }
  SetStatus(ServiceState::kPaused);
  // Unless a code is already queued, the worker sleeps in this call. The code that wakes it stays
  // in the queue, and TakeControl picks it up next.
  Suspend();
}

void TService::DoContinue() {
  const ServiceState before = Status();
  SetStatus(ServiceState::kContinuePending);
  bool continued = true;
  if (OnContinue) OnContinue(this, continued);
  SetStatus(continued ? ServiceState::kRunning : before);
}

void TService::DoShutdown() {
  SetStatus(ServiceState::kStopPending);
  if (OnShutdown) OnShutdown(this);
}

ControlCode TService::TakeControl() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return !controls_.empty(); });
  ControlCode code = controls_.front();
  controls_.pop_front();
  return code;
}

void TService::Suspend() {
  std::unique_lock lock(mutex_);
  // A control that came in between the pause and this point must not be slept through: the
  // next stop would otherwise wait for yet another control to wake the worker.
  if (!controls_.empty()) return;
  suspended_ = true;
  wake_.wait(lock, [this] { return !suspended_; });
}

void TService::SetStatus(ServiceState state) {
  {
    std::lock_guard lock(mutex_);
    status_ = state;
  }
  // Must stay outside the block above: ReportStatus takes the same lock through Status(), and a
  // std::mutex cannot be locked twice by one thread.
  ReportStatus();
}

void TService::ReportStatus() {
  const ServiceState state = Status();
  std::string report = std::string("STATUS=") + StateName(state) + "\nEXTEND_TIMEOUT_USEC=5000000";
  if (state == ServiceState::kRunning) report += "\nREADY=1";
  if (state == ServiceState::kStopPending) report += "\nSTOPPING=1";
  // The 0 keeps NOTIFY_SOCKET in the environment for later reports. A failure comes back as a
  // negative errno, hence the sign change below; a result of zero means the variable is not set
  // and is passed over.
  int result = sd_notify(0, report.c_str());
  if (result < 0) logger_.LogMessage(SysErrorMessage(-result));
}

}  // namespace quellorn::service
