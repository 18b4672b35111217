#include "service/service_host.h"

#include <signal.h>

#include "common/program_path.h"
#include "platform/service/process.h"

namespace quellorn {

namespace {

constexpr char kServerProgram[] = "Quellorn";

}  // namespace

TService1::TService1() : TService("Service1", "QuellornMain") {
  OnStart = [this](TService* sender, bool& started) { ServiceStart(sender, started); };
  OnStop = [this](TService* sender, bool& stopped) { ServiceStop(sender, stopped); };
}

service::ServiceController TService1::GetServiceController() {
  return [this](service::ControlCode code) { Controller(code); };
}

void TService1::ServiceStart(service::TService* /*sender*/, bool& /*started*/) {
  const std::string path = FolderOf(ProgramPath()) + kServerProgram;
  server_process_ = service::CreateProcess(path);
}

void TService1::ServiceStop(service::TService* /*sender*/, bool& /*stopped*/) {
  // Linux cannot hand another process an exit code; SIGKILL is the nearest to ending it at
  // once with no say of its own. A server that has ended already makes this fail harmlessly.
  if (server_process_) service::SendSignal(server_process_, SIGKILL);
}

}  // namespace quellorn
