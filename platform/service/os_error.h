#pragma once

// Failures of operating-system calls, with the texts that installation, removal and the journal
// show for them. Safe to use from several threads.

#include <string>

#include "common/errors.h"

namespace quellorn::service {

// A failed system call; the message is SystemErrorText(ErrorCode()).
class EOSError : public Exception {
 public:
  explicit EOSError(int error_code);
  int ErrorCode() const { return error_code_; }

 private:
  int error_code_;
};

// The system's message for an errno value, without trailing blanks, control characters and
// full stops.
std::string SysErrorMessage(int error_code);

// "System Error.  Code: <code>.\r\n<message>", or "A call to an OS function failed" for 0.
std::string SystemErrorText(int error_code);

}  // namespace quellorn::service
