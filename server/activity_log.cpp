#include "server/activity_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/text.h"
#include "platform/service/event_log.h"

namespace quellorn {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

// Characters beyond ASCII that a terminal or a log viewer acts on rather than shows: the C1
// controls (U+009B is a terminal's CSI), the line and paragraph separators, which end a line for
// some readers, and the marks that turn text around (U+202E shows a name backwards).
bool IsActedOn(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x061c || c == 0x200e ||
         c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// A byte beyond ASCII, with what follows it: copied when it begins a character that shows,
// escaped as \uXXXX when it begins one that is acted on, and as \xNN when it begins none (a
// raw 0x9b is a CSI too, to a terminal that reads bytes). The number of bytes taken.
std::size_t AppendBeyondAscii(std::string& out, std::string_view text) {
  char32_t code_point = 0;
  const std::size_t length = DecodeUtf8Sequence(text, code_point);
  if (length == 0) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte > 0x9f) {
      out += text[0];
    } else {
      out += "\\x";
      AppendHex(out, byte, 2);
    }
    return 1;
  }
  if (IsActedOn(code_point)) {
    out += "\\u";
    AppendHex(out, code_point, 4);
  } else {
    out.append(text.substr(0, length));
  }
  return length;
}

void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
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
    if (byte >= 0x80) {
      i += AppendBeyondAscii(out, text.substr(i)) - 1;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      AppendHex(out, byte, 2);
    } else {
      out += c;
    }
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
