#pragma once

// The host's command line: three switches, each an argument of "-" or "/" followed by the word
// in any letter case. Safe to use from several threads.

#include <string>
#include <string_view>
#include <vector>

namespace quellorn::service {

enum class ServiceAction { kRun, kInstall, kUninstall };

struct ServiceCommand {
  ServiceAction action = ServiceAction::kRun;
  bool silent = false;
  bool operator==(const ServiceCommand&) const = default;
};

// True when one of `args` (the program name not among them) is "-" or "/" followed by
// `word`, letters compared without regard to case.
bool FindCmdLineSwitch(const std::vector<std::string>& args, std::string_view word);

// INSTALL wins over UNINSTALL; SILENT counts only together with one of them; everything else
// on the line is ignored.
ServiceCommand ParseServiceCommandLine(const std::vector<std::string>& args);

}  // namespace quellorn::service
