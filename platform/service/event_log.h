#pragma once

// Error entries in the journal under one source (SYSLOG_IDENTIFIER). Safe to use from several
// threads: each entry is one datagram.

#include <string>

namespace quellorn::service {

class TEventLogger {
 public:
  explicit TEventLogger(std::string source) : source_(std::move(source)) {}

  // One entry of priority "err" with `text` as its message. A journal that cannot be reached
  // loses the entry: there is nowhere left to report that.
  void LogMessage(const std::string& text) const;

 private:
  std::string source_;
};

}  // namespace quellorn::service
