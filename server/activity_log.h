#pragma once

// Where the server says what it did: the journal, with fields of its own, when standard error
// is the journal's stream (systemd's JOURNAL_STREAM names it), and otherwise plain lines on
// standard error. Each record is written whole by one call, so lines from several threads are
// never split or interleaved. Values from requests are escaped before they reach either, so that
// no value can start a line or a field of its own. Safe to use from several threads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellorn {

// syslog's priorities, as the journal keeps them.
enum class LogPriority { kErr = 3, kWarning = 4, kInfo = 6 };

struct LogRecord {
  LogPriority priority = LogPriority::kInfo;
  std::string message;  // one line, escaped already
  // Journal fields besides MESSAGE and PRIORITY: names in capitals ("QUELLORN_RESULT"), values
  // as they are (they are escaped as they are sent).
  std::vector<std::pair<std::string, std::string>> fields;
};

// `text` with every control character, and the backslash, written as an escape: "\n", "\t",
// "\x1b", "\\"; a C1 control, a line or paragraph separator or a mark that turns text around
// as "\u0085", "\u2028", "\u202e", and a byte 0x80 to 0x9f that is no part of a character as
// "\x9b". What is left holds no line end and nothing a terminal acts on.
std::string EscapeControlCharacters(std::string_view text);
// The same in double quotes, with the quote escaped too: "a \"b\"".
std::string QuotedForLog(std::string_view text);

class ActivityLog {
 public:
  virtual ~ActivityLog() = default;
  virtual void Write(const LogRecord& record) = 0;
};

// Plain lines on `fd`, each with the local time in front:
// "2024-05-01T10:00:00.123+0200 convert ...".
class PlainLog : public ActivityLog {
 public:
  explicit PlainLog(int fd) : fd_(fd) {}
  void Write(const LogRecord& record) override;

 private:
  std::mutex mutex_;
  int fd_;
};

// Records sent to the journal over its native protocol, fields and all.
class JournalLog : public ActivityLog {
 public:
  void Write(const LogRecord& record) override;
};

// Whether descriptor `fd` is the stream that `journal_stream` (JOURNAL_STREAM's value,
// "device:inode") names.
bool IsJournalStream(int fd, const char* journal_stream);

// The journal when standard error is its stream, else plain lines on standard error.
std::unique_ptr<ActivityLog> LogForStandardError();

}  // namespace quellorn
