/*
 * Finds the settings file by replacing the file name in the running program's path with
 * kSettingsFileName.
 */
#include "server/settings.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/errors.h"
#include "common/program_path.h"

namespace quellorn {

std::string SettingsFilePathFor(std::string_view program_path) {
  return FolderOf(program_path) + std::string(kSettingsFileName);
}

std::string SettingsFilePath() {
  std::string program = ProgramPath();
  // The message below reads errno as ProgramPath left it, so put no call that may change errno in
  // between.
  if (program.empty()) {
    throw Exception("Cannot find the program file: " +
                    std::error_code(errno, std::generic_category()).message());
  }
  return SettingsFilePathFor(program);
}

}  // namespace quellorn
