#include "platform/service/event_log.h"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace quellorn::service {

void TEventLogger::LogMessage(const std::string& text) const {
  sd_journal_send("SYSLOG_IDENTIFIER=%s", source_.c_str(), "PRIORITY=3", "MESSAGE=%s", text.c_str(),
                  nullptr);
}

}  // namespace quellorn::service
