#include "server/settings.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/errors.h"

namespace quellorn {

std::string SettingsFilePathFor(std::string_view program_path) {
  std::size_t slash = program_path.rfind('/');
  std::string_view folder =
      slash == program_path.npos ? std::string_view() : program_path.substr(0, slash + 1);
  return std::string(folder) + std::string(kSettingsFileName);
}

std::string SettingsFilePath() {
  // readlink does not say how long the link is, so grow until the whole of it fits.
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      throw Exception("Cannot find the program file: " +
                      std::error_code(errno, std::generic_category()).message());
    }
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return SettingsFilePathFor(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace quellorn
