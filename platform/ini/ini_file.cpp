#include "platform/ini/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/fd.h"
#include "common/file_io.h"
#include "common/lines.h"
#include "common/program_path.h"
#include "common/strip.h"
#include "common/symbolic_link.h"
#include "common/whole_number.h"

namespace quellorn {
namespace {

// What a reader of the Windows profile functions passes: room for 2047 characters and the NUL.
constexpr std::size_t kReadBufferSize = 2048;

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

enum class LineKind { kBlank, kSection, kComment, kKey, kOther };

// One line of the file as offsets into its text, so that a write can copy everything it does
// not change byte for byte.
struct Line {
  std::size_t begin;     // first byte of the line
  std::size_t text_end;  // first byte of its line end, or the end of the file
  std::size_t end;       // first byte after its line end
  LineKind kind;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed and unquoted
};

Line Classify(std::string_view text, std::size_t begin, std::size_t text_end, std::size_t end) {
  Line line{begin, text_end, end, LineKind::kOther, {}, {}};
  std::string_view body = StripBlanks(text.substr(begin, text_end - begin));
  if (body.empty()) {
    line.kind = LineKind::kBlank;
  } else if (body.front() == '[' && body.find(']') != body.npos) {
    line.kind = LineKind::kSection;
    line.name = StripBlanks(body.substr(1, body.rfind(']') - 1));
  } else if (body.front() == ';') {
    line.kind = LineKind::kComment;
  } else if (std::size_t equals = body.find('='); equals != body.npos) {
    line.kind = LineKind::kKey;
    line.name = StripBlanks(body.substr(0, equals));
    line.value = Unquote(StripBlanks(body.substr(equals + 1)));
  }
  return line;
}

// Lines end in CR LF, LF or a lone CR; the last line may have no end at all.
std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  for (const LineSpan& span : SplitLineSpans(text)) {
    lines.push_back(Classify(text, span.begin, span.text_end, span.end));
  }
  return lines;
}

struct Position {
  std::optional<std::size_t> section;  // header of the first section of that name
  std::optional<std::size_t> key;      // first line of the key within that section
  std::size_t last_filled = 0;         // last non-blank line of the section, the header if none
};

// Only the first section of a name counts, and in it only the first line of a key; keys above
// the first section header belong to no section.
Position Find(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  Position position;
  std::size_t i = 0;
  while (i < lines.size() && !(lines[i].kind == LineKind::kSection &&
                               EqualsIgnoringAsciiCase(lines[i].name, section))) {
    ++i;
  }
  if (i == lines.size()) return position;
  position.section = i;
  position.last_filled = i;
  for (std::size_t j = i + 1; j < lines.size() && lines[j].kind != LineKind::kSection; ++j) {
    if (lines[j].kind != LineKind::kBlank) position.last_filled = j;
    if (!position.key && lines[j].kind == LineKind::kKey &&
        EqualsIgnoringAsciiCase(lines[j].name, key)) {
      position.key = j;
    }
  }
  return position;
}

// The whole text of the file with `key` set to `value`.
std::string Edit(std::string_view text, std::string_view section, std::string_view key,
                 std::string_view value) {
  std::vector<Line> lines = SplitLines(text);
  Position position = Find(lines, section, key);
  std::string result;
  result.reserve(text.size() + section.size() + key.size() + value.size() + 8);
  if (position.key) {
    // The line keeps the key as the file spells it; blanks and quotes around the old value go.
    const Line& line = lines[*position.key];
    result.append(text.substr(0, line.begin));
    result.append(line.name).append("=").append(value).append("\r\n");
    result.append(text.substr(line.end));
  } else if (position.section) {
    const Line& line = lines[position.last_filled];
    result.append(text.substr(0, line.end));
    if (line.end == line.text_end) result.append("\r\n");  // the file's last line had no end
    result.append(key).append("=").append(value).append("\r\n");
    result.append(text.substr(line.end));
  } else {
    result.append(text);
    if (!lines.empty() && lines.back().end == lines.back().text_end) result.append("\r\n");
    result.append("[").append(section).append("]\r\n");
    result.append(key).append("=").append(value).append("\r\n");
  }
  return result;
}

// The text of a regular file; nothing when it is missing, unreadable or something else (a FIFO
// is opened without blocking and refused, so a read never hangs).
std::optional<std::string> ReadFileText(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat status {};
  if (!fd.Valid() || ::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  std::string text;
  if (ReadAll(fd.Get(), text) != 0) return std::nullopt;
  return text;
}

// A symbolic link is written through, a dangling one included, and stays: a settings file that
// a package links to one in /etc must, once removed there, come back there. A chain that never
// ends has no target, so the path itself is written.
std::string WriteTarget(const std::string& path) { return FollowLinks(path).value_or(path); }

// Puts `text` at `path` whole or not at all, and on the disk before it replaces the old file, so
// that a crash never leaves a truncated settings file.
bool ReplaceFile(const std::string& path, std::string_view text) {
  try {
    AtomicFile file(path, 0644);
    file.Write(text);
    file.Keep(AtomicFile::Existing::kReplace, AtomicFile::Durability::kOnDisk);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

TIniFile::TIniFile(std::string file_name) : file_name_(std::move(file_name)) {}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view default_value) const {
  std::optional<std::string> text = ReadFileText(file_name_);
  std::string_view result = default_value;
  std::vector<Line> lines;
  if (text) {
    lines = SplitLines(*text);
    Position position = Find(lines, section, key);
    if (position.key) result = lines[*position.key].value;
  }
  return std::string(result.substr(0, kReadBufferSize - 1));
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                                   std::int32_t default_value) const {
  std::string text = ReadString(section, key, "");
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.replace(0, 2, "$");
  }
  return StrToIntDef(text, default_value);
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  const EIniFileException refused("Unable to write to " + file_name_);
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) throw refused;

  std::string target = WriteTarget(file_name_);
  // Opening for writing is what tells a read-only file apart: replacing it by a rename would
  // otherwise succeed wherever its folder is writable.
  Fd fd(::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  std::string old_text;
  struct stat old_status {};
  bool exists = fd.Valid();
  if (!exists && errno != ENOENT) throw refused;
  if (exists && (::fstat(fd.Get(), &old_status) != 0 || !S_ISREG(old_status.st_mode) ||
                 ReadAll(fd.Get(), old_text) != 0)) {
    throw refused;  // what cannot be read cannot be kept
  }
  fd.Close();

  std::string new_text = Edit(old_text, section, key, value);
  if (!ReplaceFile(target, new_text)) throw refused;
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
  WriteString(section, key, std::to_string(value));
}

}  // namespace quellorn
