#pragma once

// Error entries in the journal under one source (SYSLOG_IDENTIFIER). Safe to use from several
// threads: each entry is one datagram.

#include <string>
#include <vector>

namespace quellorn::service {

// One journal entry of these "NAME=value" fields (MESSAGE=, PRIORITY=, ... among them), each
// value taken as it is, new lines included. Lost, like LogMessage's, when the journal cannot be
// reached.
void SendJournalEntry(const std::vector<std::string>& fields);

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
