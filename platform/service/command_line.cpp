/*
 * Scans the whole argument list afresh for each switch word and combines the findings into one
 * action and a silent flag, so the order of the arguments does not matter.
 */
#include "platform/service/command_line.h"

#include <algorithm>

#include "common/ascii.h"

namespace quellorn::service {

bool FindCmdLineSwitch(const std::vector<std::string>& args, std::string_view word) {
  return std::any_of(args.begin(), args.end(), [word](const std::string& arg) {
    // "/Silent" is compared as "Silent", while "--silent" leaves "-silent" and does not match.
    return !arg.empty() && (arg[0] == '-' || arg[0] == '/') &&
           EqualsIgnoringAsciiCase(std::string_view(arg).substr(1), word);
  });
}

ServiceCommand ParseServiceCommandLine(const std::vector<std::string>& args) {
  ServiceCommand command;
  if (FindCmdLineSwitch(args, "INSTALL")) {
    command.action = ServiceAction::kInstall;
  } else if (FindCmdLineSwitch(args, "UNINSTALL")) {
    command.action = ServiceAction::kUninstall;
  } else {
    return command;
  }
  command.silent = FindCmdLineSwitch(args, "SILENT");
  return command;
}

}  // namespace quellorn::service
