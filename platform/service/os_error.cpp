#include "platform/service/os_error.h"

#include <cstring>

namespace quellorn::service {

EOSError::EOSError(int error_code)
    : Exception(SystemErrorText(error_code)), error_code_(error_code) {}

std::string SysErrorMessage(int error_code) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  std::string message = ::strerror_r(error_code, buffer, sizeof buffer);
  while (!message.empty()) {
    auto last = static_cast<unsigned char>(message.back());
    if (last > ' ' && last != '.' && last != 0x7F) break;
    message.pop_back();
  }
  return message;
}

std::string SystemErrorText(int error_code) {
  if (error_code == 0) return "A call to an OS function failed";
  return "System Error.  Code: " + std::to_string(error_code) + ".\r\n" +
         SysErrorMessage(error_code);
}

}  // namespace quellorn::service
