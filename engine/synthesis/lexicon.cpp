#include "engine/synthesis/lexicon.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <tuple>
#include <unordered_map>

#include "common/ascii.h"
#include "common/error_text.h"
#include "engine/engine_error.h"
#include "engine/text/sentences.h"

namespace quellorn::engine {
namespace {

bool OnlyBlanks(std::u16string_view text) { return std::all_of(text.begin(), text.end(), IsBlank); }

std::size_t WordsIn(std::u16string_view grapheme) {
  return static_cast<std::size_t>(std::count(grapheme.begin(), grapheme.end(), u' ')) + 1;
}

}  // namespace

bool LanguageCovers(std::string_view lexicon_language, std::string_view voice_language) {
  if (lexicon_language.empty() || voice_language.size() < lexicon_language.size()) return false;
  const std::string_view head = voice_language.substr(0, lexicon_language.size());
  if (!EqualsIgnoringAsciiCase(head, lexicon_language)) return false;
  if (voice_language.size() == lexicon_language.size()) return true;
  const char next = voice_language[lexicon_language.size()];
  return next == '-' || next == '_';
}

std::u16string NormalizedGrapheme(std::u16string_view grapheme) {
  std::u16string normalized;
  bool blank = false;
  for (char16_t unit : grapheme) {
    if (IsBlank(unit)) {
      blank = true;
      continue;
    }
    if (blank && !normalized.empty()) normalized += u' ';
    blank = false;
    normalized += unit;
  }
  return normalized;
}

namespace {

// The table's layout, in the host's byte order (the server and its workers are one build): a
// head, then the lexicons, the graphemes' entries (sorted by grapheme, and of equal ones in the
// order they were added), the pronunciations, the UTF-16 units of graphemes and aliases, and the
// bytes of languages and phonemes. Each record is of 32-bit fields, so every section is aligned.
constexpr std::array<char, 8> kMagic = {'Q', 'L', 'E', 'X', 'T', 'A', 'B', '1'};

struct TableHead {
  std::array<char, 8> magic;
  std::uint32_t lexicons;
  std::uint32_t entries;
  std::uint32_t pronunciations;
  std::uint32_t units;
  std::uint32_t bytes;
  std::uint32_t unused;
};

struct LexiconRecord {
  std::uint32_t language_at;  // in the bytes
  std::uint32_t language_size;
  std::uint32_t graphemes;
  std::uint32_t most_words;  // of its graphemes
};

struct EntryRecord {
  std::uint32_t grapheme_at;  // in the units
  std::uint32_t grapheme_size;
  std::uint32_t lexicon;
  std::uint32_t pronunciation;
};

struct PronunciationRecord {
  std::uint32_t kind;
  std::uint32_t alias_at;  // in the units
  std::uint32_t alias_size;
  std::uint32_t espeak_at;  // in the bytes
  std::uint32_t espeak_size;
  std::uint32_t flite_at;  // in the bytes
  std::uint32_t flite_size;
};

enum Section : std::size_t { kLexicons, kEntries, kPronunciations, kUnits, kBytes, kEnd };

// Where each section begins, and where the table ends.
std::array<std::size_t, kEnd + 1> SectionsOf(const TableHead& head) {
  std::array<std::size_t, kEnd + 1> at{};
  at[kLexicons] = sizeof(TableHead);
  at[kEntries] = at[kLexicons] + std::size_t{head.lexicons} * sizeof(LexiconRecord);
  at[kPronunciations] = at[kEntries] + std::size_t{head.entries} * sizeof(EntryRecord);
  at[kUnits] = at[kPronunciations] + std::size_t{head.pronunciations} * sizeof(PronunciationRecord);
  at[kBytes] = at[kUnits] + std::size_t{head.units} * sizeof(char16_t);
  at[kEnd] = at[kBytes] + head.bytes;
  return at;
}

TableHead HeadOf(const char* data) {
  TableHead head{};
  std::memcpy(&head, data, sizeof head);
  return head;
}

[[noreturn]] void Damaged() { throw EngineError("The pronunciation lexicons' table is damaged"); }

// What a table's reader relies on: nothing can change or shrink it under the mapping.
constexpr int kTableSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

void WriteAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw EngineError("Cannot make the pronunciation lexicons' table: " + ErrorText(errno));
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
}

template <typename Record>
void WriteRecords(int fd, const std::vector<Record>& records) {
  WriteAll(fd, records.data(), records.size() * sizeof(Record));
}

std::uint32_t Narrow(std::size_t value) {
  if (value > UINT32_MAX) throw EngineError("The pronunciation lexicons are too large together");
  return static_cast<std::uint32_t>(value);
}

}  // namespace

LexiconTable::LexiconTable(int descriptor, std::size_t size) {
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
  if (mapped == MAP_FAILED) {
    throw EngineError("Cannot map the pronunciation lexicons' table: " + ErrorText(errno));
  }
  data_ = static_cast<const char*>(mapped);
  size_ = size;
  const TableHead head = size_ >= sizeof(TableHead) ? HeadOf(data_) : TableHead{};
  if (head.magic != kMagic || SectionsOf(head)[kEnd] != size_) {
    ::munmap(mapped, size_);
    data_ = nullptr;
    size_ = 0;
    Damaged();
  }
}

LexiconTable::LexiconTable(const std::vector<Lexicon>& lexicons) {
  LexiconTableBuilder builder;
  for (const Lexicon& lexicon : lexicons) builder.Add(lexicon);
  *this = builder.Build();
}

LexiconTable LexiconTable::Map(int descriptor) {
  const int seals = ::fcntl(descriptor, F_GET_SEALS);
  if (seals < 0 || (seals & kTableSeals) != kTableSeals) {
    throw EngineError("The pronunciation lexicons were not handed over as a sealed table");
  }
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || info.st_size <= 0) Damaged();
  return {descriptor, static_cast<std::size_t>(info.st_size)};
}

LexiconTable::LexiconTable(LexiconTable&& other) noexcept
    : memory_(std::move(other.memory_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

LexiconTable& LexiconTable::operator=(LexiconTable&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
    memory_ = std::move(other.memory_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

LexiconTable::~LexiconTable() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

std::size_t LexiconTable::Lexicons() const { return Empty() ? 0 : HeadOf(data_).lexicons; }

template <typename Record>
Record LexiconTable::At(std::size_t section, std::uint32_t index) const {
  const TableHead head = HeadOf(data_);
  const std::array<std::size_t, kEnd + 1> at = SectionsOf(head);
  const std::size_t offset = at[section] + std::size_t{index} * sizeof(Record);
  if (offset + sizeof(Record) > at[section + 1]) Damaged();
  Record record{};
  std::memcpy(&record, data_ + offset, sizeof record);
  return record;
}

std::u16string_view LexiconTable::Units(std::uint32_t at, std::uint32_t size) const {
  const TableHead head = HeadOf(data_);
  if (std::size_t{at} + size > head.units) Damaged();
  return {reinterpret_cast<const char16_t*>(data_ + SectionsOf(head)[kUnits]) + at, size};
}

std::string_view LexiconTable::Chars(std::uint32_t at, std::uint32_t size) const {
  const TableHead head = HeadOf(data_);
  if (std::size_t{at} + size > head.bytes) Damaged();
  return {data_ + SectionsOf(head)[kBytes] + at, size};
}

struct LexiconTableBuilder::Parts {
  std::vector<LexiconRecord> lexicons;
  std::vector<EntryRecord> entries;
  std::vector<PronunciationRecord> pronunciations;
  std::u16string units;
  std::string bytes;

  std::pair<std::uint32_t, std::uint32_t> Unit(std::u16string_view text) {
    const std::uint32_t at = Narrow(units.size());
    units += text;
    Narrow(units.size());
    return {at, static_cast<std::uint32_t>(text.size())};
  }
  std::pair<std::uint32_t, std::uint32_t> Byte(std::string_view text) {
    const std::uint32_t at = Narrow(bytes.size());
    bytes += text;
    Narrow(bytes.size());
    return {at, static_cast<std::uint32_t>(text.size())};
  }
};

LexiconTableBuilder::LexiconTableBuilder() : parts_(std::make_unique<Parts>()) {}
LexiconTableBuilder::~LexiconTableBuilder() = default;

void LexiconTableBuilder::Add(const Lexicon& lexicon) {
  Parts& parts = *parts_;
  LexiconRecord record{};
  std::tie(record.language_at, record.language_size) = parts.Byte(lexicon.language);
  record.most_words = 1;
  const std::uint32_t index = Narrow(parts.lexicons.size());
  for (const Lexeme& lexeme : lexicon.lexemes) {
    const Pronunciation& said = lexeme.pronunciation;
    PronunciationRecord pronunciation{};
    pronunciation.kind = static_cast<std::uint32_t>(said.kind);
    std::tie(pronunciation.alias_at, pronunciation.alias_size) = parts.Unit(said.alias);
    std::tie(pronunciation.espeak_at, pronunciation.espeak_size) = parts.Byte(said.espeak_phonemes);
    std::tie(pronunciation.flite_at, pronunciation.flite_size) = parts.Byte(said.flite_phones);
    const std::uint32_t said_at = Narrow(parts.pronunciations.size());
    parts.pronunciations.push_back(pronunciation);
    for (const std::u16string& grapheme : lexeme.graphemes) {
      if (grapheme.empty()) continue;
      EntryRecord entry{};
      std::tie(entry.grapheme_at, entry.grapheme_size) = parts.Unit(grapheme);
      entry.lexicon = index;
      entry.pronunciation = said_at;
      parts.entries.push_back(entry);
      ++record.graphemes;
      record.most_words = std::max(record.most_words, Narrow(WordsIn(grapheme)));
    }
  }
  Narrow(parts.entries.size());
  parts.lexicons.push_back(record);
}

std::size_t LexiconTableBuilder::Bytes() const {
  const Parts& parts = *parts_;
  return sizeof(TableHead) + parts.lexicons.size() * sizeof(LexiconRecord) +
         parts.entries.size() * sizeof(EntryRecord) +
         parts.pronunciations.size() * sizeof(PronunciationRecord) +
         parts.units.size() * sizeof(char16_t) + parts.bytes.size();
}

LexiconTable LexiconTableBuilder::Build() {
  Parts parts = std::move(*parts_);
  *parts_ = Parts();
  if (parts.entries.empty()) return {};
  const std::u16string_view units = parts.units;
  std::stable_sort(parts.entries.begin(), parts.entries.end(),
                   [units](const EntryRecord& a, const EntryRecord& b) {
                     return units.substr(a.grapheme_at, a.grapheme_size) <
                            units.substr(b.grapheme_at, b.grapheme_size);
                   });
  TableHead head{};
  head.magic = kMagic;
  head.lexicons = Narrow(parts.lexicons.size());
  head.entries = Narrow(parts.entries.size());
  head.pronunciations = Narrow(parts.pronunciations.size());
  head.units = Narrow(parts.units.size());
  head.bytes = Narrow(parts.bytes.size());

  Fd memory(::memfd_create("quellorn-lexicons", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memory) {
    throw EngineError("Cannot make the pronunciation lexicons' table: " + ErrorText(errno));
  }
  WriteAll(memory.Get(), &head, sizeof head);
  WriteRecords(memory.Get(), parts.lexicons);
  WriteRecords(memory.Get(), parts.entries);
  WriteRecords(memory.Get(), parts.pronunciations);
  WriteAll(memory.Get(), parts.units.data(), parts.units.size() * sizeof(char16_t));
  WriteAll(memory.Get(), parts.bytes.data(), parts.bytes.size());
  if (::fcntl(memory.Get(), F_ADD_SEALS, kTableSeals) != 0) {
    throw EngineError("Cannot seal the pronunciation lexicons' table: " + ErrorText(errno));
  }
  LexiconTable table(memory.Get(), SectionsOf(head)[kEnd]);
  table.memory_ = std::move(memory);
  return table;
}

LexiconMatcher::LexiconMatcher(const LexiconTable& table,
                               const std::vector<std::string>& voice_languages)
    : table_(&table), applies_(table.Lexicons(), false) {
  for (std::uint32_t i = 0; i < applies_.size(); ++i) {
    const auto lexicon = table.At<LexiconRecord>(kLexicons, i);
    const std::string_view language = table.Chars(lexicon.language_at, lexicon.language_size);
    applies_[i] =
        lexicon.graphemes > 0 &&
        std::any_of(voice_languages.begin(), voice_languages.end(),
                    [&](const std::string& voice) { return LanguageCovers(language, voice); });
    if (!applies_[i]) continue;
    empty_ = false;
    most_words_ = std::max<std::size_t>(most_words_, lexicon.most_words);
  }
}

std::optional<std::uint32_t> LexiconMatcher::Lookup(std::u16string_view grapheme) const {
  const LexiconTable& table = *table_;
  auto grapheme_of = [&table](std::uint32_t entry) {
    const auto record = table.At<EntryRecord>(kEntries, entry);
    return std::pair(table.Units(record.grapheme_at, record.grapheme_size), record);
  };
  // The first entry of the grapheme, if any: binary search over the sorted entries.
  std::uint32_t low = 0;
  std::uint32_t high = HeadOf(table.data_).entries;
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    if (grapheme_of(middle).first < grapheme) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  for (std::uint32_t entry = low; entry < HeadOf(table.data_).entries; ++entry) {
    const auto [text, record] = grapheme_of(entry);
    if (text != grapheme) break;
    if (record.lexicon >= applies_.size()) Damaged();
    if (applies_[record.lexicon]) return record.pronunciation;
  }
  return std::nullopt;
}

Pronunciation LexiconMatcher::PronunciationAt(std::uint32_t index) const {
  const auto record = table_->At<PronunciationRecord>(kPronunciations, index);
  if (record.kind > static_cast<std::uint32_t>(Pronunciation::Kind::kPhonemes)) Damaged();
  Pronunciation said;
  said.kind = static_cast<Pronunciation::Kind>(record.kind);
  said.alias = table_->Units(record.alias_at, record.alias_size);
  said.espeak_phonemes = table_->Chars(record.espeak_at, record.espeak_size);
  said.flite_phones = table_->Chars(record.flite_at, record.flite_size);
  return said;
}

LexiconMatches LexiconMatcher::Find(std::u16string_view text) const {
  LexiconMatches matches;
  if (empty_) return matches;
  // Each pronunciation read out of the table once, however often the text says its word.
  std::unordered_map<std::uint32_t, const Pronunciation*> read;
  std::u16string key;
  for (const Sentence& sentence : SplitSentences(text)) {
    const std::vector<TextSpan>& words = sentence.words;
    for (std::size_t i = 0; i < words.size();) {
      std::size_t taken = 0;
      for (std::size_t n = std::min(most_words_, words.size() - i); n > 0 && taken == 0; --n) {
        const TextSpan& first = words[i];
        const TextSpan& last = words[i + n - 1];
        const auto begin = static_cast<std::size_t>(first.start);
        const auto end =
            static_cast<std::size_t>(last.start) + static_cast<std::size_t>(last.length);
        std::optional<std::uint32_t> found;
        if (n == 1) {
          found = Lookup(text.substr(begin, end - begin));
        } else {
          key.clear();
          bool apart_by_blanks = true;
          for (std::size_t w = i; w < i + n; ++w) {
            if (w > i) {
              const auto gap = static_cast<std::size_t>(words[w - 1].start) +
                               static_cast<std::size_t>(words[w - 1].length);
              apart_by_blanks =
                  apart_by_blanks &&
                  OnlyBlanks(text.substr(gap, static_cast<std::size_t>(words[w].start) - gap));
              key += u' ';
            }
            key += text.substr(static_cast<std::size_t>(words[w].start),
                               static_cast<std::size_t>(words[w].length));
          }
          if (apart_by_blanks) found = Lookup(key);
        }
        if (!found) continue;
        const Pronunciation*& said = read[*found];
        if (said == nullptr) said = matches.Keep(PronunciationAt(*found));
        matches.Add({first.start, last.start + last.length - first.start}, said);
        taken = n;
      }
      i += std::max<std::size_t>(taken, 1);
    }
  }
  return matches;
}

}  // namespace quellorn::engine
