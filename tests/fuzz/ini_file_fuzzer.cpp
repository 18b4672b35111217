// The settings file against a reference model of the profile rules: what a read returns from any
// file, that it never exceeds 2047 characters, that a write then a read returns the value, that
// a write leaves every other key as it was, and that a refused write leaves the file untouched.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "platform/ini/ini_file.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/scratch_file.h"

namespace quellorn::fuzz {
namespace {

constexpr std::size_t kLongestRead = 2047;
constexpr std::string_view kMissing = "<missing>";

std::string_view Trim(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string Folded(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return folded;
}

// One line as the reader sees it: a section header, a key, or nothing that counts.
struct ModelLine {
  enum { kSection, kKey, kNothing } kind = kNothing;
  std::string name;   // folded
  std::string value;  // trimmed and unquoted
};

ModelLine ClassifyLine(std::string_view raw) {
  std::string_view line = Trim(raw);
  ModelLine result;
  if (line.starts_with('[') && line.find(']') != std::string_view::npos) {
    result.kind = ModelLine::kSection;
    result.name = Folded(Trim(line.substr(1, line.rfind(']') - 1)));
  } else if (!line.empty() && !line.starts_with(';') && line.find('=') != std::string_view::npos) {
    std::size_t equals = line.find('=');
    result.kind = ModelLine::kKey;
    result.name = Folded(Trim(line.substr(0, equals)));
    std::string_view value = Trim(line.substr(equals + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    result.value = value;
  }
  return result;
}

// Every (section, key) that a read can reach, with its value: first section of a name, first
// key of a name in it.
using Entries = std::vector<std::pair<std::pair<std::string, std::string>, std::string>>;

Entries ReferenceEntries(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
    if (text[end] == '\r' && begin < text.size() && text[begin] == '\n') ++begin;
  }
  Entries entries;
  std::vector<std::string> sections_seen;
  std::optional<std::string> section;  // the current section, if it is the first of its name
  auto seen = [&](const std::string& name) {
    for (const auto& [where, value] : entries) {
      if (where.first == *section && where.second == name) return true;
    }
    return false;
  };
  for (std::string_view raw : lines) {
    ModelLine line = ClassifyLine(raw);
    if (line.kind == ModelLine::kSection) {
      section.reset();
      bool first = true;
      for (const std::string& name : sections_seen) first = first && name != line.name;
      if (first) {
        sections_seen.push_back(line.name);
        section = line.name;
      }
    } else if (line.kind == ModelLine::kKey && section && !seen(line.name)) {
      entries.push_back({{*section, line.name}, line.value});
    }
  }
  return entries;
}

std::optional<std::string> ReferenceRead(std::string_view text, std::string_view section,
                                         std::string_view key) {
  for (const auto& [where, value] : ReferenceEntries(text)) {
    if (where.first == Folded(section) && where.second == Folded(key)) return value;
  }
  return std::nullopt;
}

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  Check(out.good(), "the fuzz input reaches the file");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

// Whether a write of these names and this value can be read back as written: names without
// blanks at their ends, a key line that reads as that key with exactly that value.
bool ReadsBackAsWritten(std::string_view section, std::string_view key, std::string_view value) {
  if (Trim(section) != section) return false;
  ModelLine line = ClassifyLine(std::string(key) + "=" + std::string(value));
  return line.kind == ModelLine::kKey && line.name == Folded(key) && line.value == value;
}

}  // namespace
}  // namespace quellorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellorn::fuzz::Check;
  namespace fuzz = quellorn::fuzz;
  FuzzedDataProvider input(data, size);
  std::string section = input.ConsumeRandomLengthString(24);
  std::string key = input.ConsumeRandomLengthString(24);
  std::string value = input.ConsumeRandomLengthString(4096);
  std::string text = input.ConsumeRemainingBytesAsString();

  const std::string& path = fuzz::ScratchFilePath("strings.ini");
  fuzz::WriteFile(path, text);
  quellorn::TIniFile ini(path);

  std::string read = ini.ReadString(section, key, fuzz::kMissing);
  Check(read.size() <= fuzz::kLongestRead, "a read returns at most 2047 characters");
  std::optional<std::string> expected = fuzz::ReferenceRead(text, section, key);
  Check(read == (expected ? expected->substr(0, fuzz::kLongestRead) : fuzz::kMissing),
        "ReadString agrees with the reference model");

  bool refused = false;
  try {
    ini.WriteString(section, key, value);
  } catch (const quellorn::EIniFileException&) {
    refused = true;
  }
  bool breaks_a_line =
      fuzz::HasLineBreak(section) || fuzz::HasLineBreak(key) || fuzz::HasLineBreak(value);
  Check(refused == breaks_a_line, "a write is refused exactly when it would split a line");
  std::string after = fuzz::ReadFile(path);
  if (refused) {
    Check(after == text, "a refused write leaves the file byte for byte");
    return 0;
  }
  if (!fuzz::ReadsBackAsWritten(section, key, value)) return 0;

  Check(ini.ReadString(section, key, fuzz::kMissing) == value.substr(0, fuzz::kLongestRead),
        "a write then a read returns the value");
  std::string folded_section = fuzz::Folded(section);
  std::string folded_key = fuzz::Folded(key);
  fuzz::Entries now = fuzz::ReferenceEntries(after);
  for (const auto& [where, old_value] : fuzz::ReferenceEntries(text)) {
    if (where.first == folded_section && where.second == folded_key) continue;
    bool kept = false;
    for (const auto& [now_where, now_value] : now) {
      kept = kept || (now_where == where && now_value == old_value);
    }
    Check(kept, "a write leaves every other key as it was");
  }
  return 0;
}
