#pragma once

// Pronunciation lexicons as the voice workers apply them: for each lexicon its language, and for
// each of its lexemes the spellings (graphemes) and the one pronunciation used, an alias to say
// instead or phonemes already in each synthesizer's own terms. The program reads the files into
// one LexiconTable and hands it over (EngineOptions); every worker maps it once, when it starts.
// Immutable values, safe to share between threads; a LexiconMatcher is too, once made.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "engine/text/text_span.h"

namespace quellorn::engine {

struct Pronunciation {
  enum class Kind : std::uint8_t { kAlias = 0, kPhonemes = 1 };
  Kind kind = Kind::kAlias;
  std::u16string alias;         // kAlias: the text said instead
  std::string espeak_phonemes;  // kPhonemes: eSpeak NG's names (phonetic_alphabets.h)
  std::string flite_phones;     // kPhonemes: cmulex's phones; empty when not English

  friend bool operator==(const Pronunciation&, const Pronunciation&) = default;
};

struct Lexeme {
  std::vector<std::u16string> graphemes;
  Pronunciation pronunciation;

  friend bool operator==(const Lexeme&, const Lexeme&) = default;
};

struct Lexicon {
  std::string language;  // the lexicon's xml:lang, a language tag ("en-US")
  std::vector<Lexeme> lexemes;

  friend bool operator==(const Lexicon&, const Lexicon&) = default;
};

// Whether a lexicon for `lexicon_language` applies to a voice of `voice_language`: the same tag,
// or the lexicon's is a prefix of the voice's ending where a subtag does ("en" covers "en-US"
// and "en-GB-scotland", "en-US" does not cover "en-GB"), in any letter case.
bool LanguageCovers(std::string_view lexicon_language, std::string_view voice_language);

// A grapheme as it is matched: blanks at its ends gone, each run of blanks within it one space.
std::u16string NormalizedGrapheme(std::u16string_view grapheme);

// The lexicons as the workers share them: one table in sealed memory (a memfd that can no longer
// change), which the server fills once and every worker maps read-only, so that a worker's own
// memory does not grow with the lexicons. Its graphemes are sorted, and found by binary search;
// each lexeme's pronunciation is read from it when a text says its word. Move-only; safe to read
// from any thread.
class LexiconTable {
 public:
  LexiconTable() = default;
  // The lexicons, in order of precedence (LexiconTableBuilder's).
  explicit LexiconTable(const std::vector<Lexicon>& lexicons);
  // The table of another process, from its descriptor, which this one needs no longer than
  // the call. Throws EngineError when that is no sealed table.
  static LexiconTable Map(int descriptor);
  LexiconTable(LexiconTable&& other) noexcept;
  LexiconTable& operator=(LexiconTable&& other) noexcept;
  ~LexiconTable();

  bool Empty() const { return size_ == 0; }
  // The sealed memory's descriptor, to hand to a worker; -1 for an empty or mapped table.
  int Descriptor() const { return memory_.Get(); }
  std::size_t Bytes() const { return size_; }
  std::size_t Lexicons() const;

 private:
  friend class LexiconTableBuilder;
  friend class LexiconMatcher;
  // Maps `size` bytes of the descriptor.
  LexiconTable(int descriptor, std::size_t size);
  template <typename Record>
  Record At(std::size_t section, std::uint32_t index) const;
  std::u16string_view Units(std::uint32_t at, std::uint32_t size) const;
  std::string_view Chars(std::uint32_t at, std::uint32_t size) const;

  Fd memory_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Makes a table a lexicon at a time, so that only the table, not every lexicon whole, is held
// while a folder of them is read. Of equal graphemes the first added counts.
class LexiconTableBuilder {
 public:
  LexiconTableBuilder();
  ~LexiconTableBuilder();
  void Add(const Lexicon& lexicon);
  // How large the table would be now.
  std::size_t Bytes() const;
  // The table, empty without lexemes; the builder is empty after it. Throws EngineError.
  LexiconTable Build();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Where a text says a grapheme of a lexicon, and how that is said.
struct LexiconMatch {
  TextSpan span;
  const Pronunciation* pronunciation = nullptr;
};

// The matches in one text, with the pronunciations they point to (read out of the table, or
// given), which live as long as this does, moves included.
class LexiconMatches {
 public:
  const Pronunciation* Keep(Pronunciation said) { return &said_.emplace_back(std::move(said)); }
  void Add(TextSpan span, const Pronunciation* said) { matches_.push_back({span, said}); }

  std::span<const LexiconMatch> All() const { return matches_; }
  std::size_t size() const { return matches_.size(); }
  bool empty() const { return matches_.empty(); }
  const LexiconMatch& operator[](std::size_t index) const { return matches_[index]; }
  auto begin() const { return matches_.begin(); }
  auto end() const { return matches_.end(); }

 private:
  std::list<Pronunciation> said_;  // a list: its elements stay where they are when it moves
  std::vector<LexiconMatch> matches_;
};

// The lexicons of a table that apply to one voice, ready to match; it points into the table, so
// the table outlives it. Matching follows the lexicon's spelling exactly, letter case included, on
// whole words as the events report them (the punctuation around a word is not part of it); a
// grapheme of several words matches those words with only blanks between them. Where graphemes
// overlap, the one that begins first wins, then the longer; of equal graphemes, the first
// lexicon's first lexeme.
class LexiconMatcher {
 public:
  LexiconMatcher() = default;
  LexiconMatcher(const LexiconTable& table, const std::vector<std::string>& voice_languages);

  bool Empty() const { return empty_; }
  LexiconMatches Find(std::u16string_view text) const;

 private:
  // The pronunciation of the grapheme by the first lexicon that applies; none when there is none.
  std::optional<std::uint32_t> Lookup(std::u16string_view grapheme) const;
  Pronunciation PronunciationAt(std::uint32_t index) const;

  const LexiconTable* table_ = nullptr;
  std::vector<bool> applies_;  // by lexicon
  std::size_t most_words_ = 1;
  bool empty_ = true;
};

}  // namespace quellorn::engine
