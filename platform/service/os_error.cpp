/*
 * Turns errno values into message text: an EOSError takes SystemErrorText, which puts the code in
 * front of what SysErrorMessage returns.
 */
#include "platform/service/os_error.h"

#include <string>

#include "common/error_text.h"
#include "common/strip.h"

namespace quellorn::service {

EOSError::EOSError(int error_code)
    : Exception(SystemErrorText(error_code)), error_code_(error_code) {}

std::string SysErrorMessage(int error_code) {
  return StripTrailingPunctuation(ErrorText(error_code));
}

std::string SystemErrorText(int error_code) {
  // Zero is no error number, so there is no system text to look up.
  if (error_code == 0) return "A call to an OS function failed";
  return "System Error.  Code: " + std::to_string(error_code) + ".\r\n" +
         SysErrorMessage(error_code);
}

}  // namespace quellorn::service
