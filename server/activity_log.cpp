#include "server/activity_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/service/event_log.h"

namespace quellorn {
namespace {

void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '"':
        out += quoted ? "\\\"" : "\"";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
      continue;
    }
    out += c;
  }
}

// The local time to the millisecond, as ISO 8601 writes it.
std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  char zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%s.%03d%s", date, static_cast<int>(millis), zone);
  return stamp;
}

bool ParseNumber(std::string_view text, unsigned long long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string EscapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, false);
  return out;
}

std::string QuotedForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  AppendEscaped(out, text, true);
  out += '"';
  return out;
}

void PlainLog::Write(const LogRecord& record) {
  std::string line = Timestamp();
  line += ' ';
  line += record.message;
  line += '\n';
  // One write for the line; the lock keeps a line cut short by a full pipe from being followed
  // by another thread's before its rest.
  std::lock_guard lock(mutex_);
  std::string_view left = line;
  while (!left.empty()) {
    const ssize_t written = ::write(fd_, left.data(), left.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to say so: the line is lost, the server goes on
    }
    left.remove_prefix(static_cast<std::size_t>(written));
  }
}

void JournalLog::Write(const LogRecord& record) {
  std::vector<std::string> entries;
  entries.reserve(record.fields.size() + 3);
  entries.push_back("MESSAGE=" + record.message);
  entries.push_back("PRIORITY=" + std::to_string(static_cast<int>(record.priority)));
  entries.emplace_back("SYSLOG_IDENTIFIER=Quellorn");
  for (const auto& [name, value] : record.fields) {
    entries.push_back(name + "=" + EscapeControlCharacters(value));
  }
  service::SendJournalEntry(entries);
}

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  const std::string_view text(journal_stream);
  const std::size_t colon = text.find(':');
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (colon == std::string_view::npos || !ParseNumber(text.substr(0, colon), device) ||
      !ParseNumber(text.substr(colon + 1), inode)) {
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

std::unique_ptr<ActivityLog> LogForStandardError() {
  if (IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"))) {
    return std::make_unique<JournalLog>();
  }
  return std::make_unique<PlainLog>(STDERR_FILENO);
}

}  // namespace quellorn
