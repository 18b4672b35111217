/*
 * Passes entries to systemd's journal library, either as ready-made fields or as a text under the
 * logger's own source, and drops the result of each call.
 */
#include "platform/service/event_log.h"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <sys/uio.h>
#include <systemd/sd-journal.h>

namespace quellorn::service {

void SendJournalEntry(const std::vector<std::string>& fields) {
  std::vector<iovec> vectors;
  vectors.reserve(fields.size());
  for (const std::string& field : fields) {
    // sd_journal_sendv only reads the fields.
    vectors.push_back({const_cast<char*>(field.data()), field.size()});
  }
  sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
}

void TEventLogger::LogMessage(const std::string& text) const {
  // Passing the text through %s keeps percent signs in it from being read as format directives.
  sd_journal_send("SYSLOG_IDENTIFIER=%s", source_.c_str(), "PRIORITY=3", "MESSAGE=%s", text.c_str(),
                  nullptr);
}

}  // namespace quellorn::service
