// QuellornMain: the service host that starts and ends the speech server.

#include <memory>
#include <string>
#include <vector>

#include "platform/service/service_application.h"
#include "service/service_host.h"

int main(int argc, char** argv) {
  quellorn::service::TServiceApplication application;
  application.CreateForm(std::make_unique<quellorn::TService1>());
  return application.Run(std::vector<std::string>(argv + 1, argv + argc));
}
