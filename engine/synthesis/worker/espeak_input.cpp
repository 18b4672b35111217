#include "engine/synthesis/worker/espeak_input.h"

#include <wctype.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "common/text.h"
#include "engine/synthesis/phonetic_alphabets.h"
#include "engine/synthesis/ssml_breaks.h"

namespace quellorn::engine {
namespace {

// At most 17 letters of at most 4 bytes each in CheckDottedAbbrev's 80, and at most 16 of 5
// (letter and dot) before a token of 64 in LookupDictList's 160.
constexpr int kDotsInARun = 16;
constexpr std::size_t kTokenBytes = 64;

// TranslateClause copies a number of more than four digits, with the separators it puts between
// its groups, into 150 bytes and reads it back up to a blank it may have had no room to copy:
// past some 90 digits it reads beyond them. A number of 32 digits fits however it is grouped, and
// eSpeak NG reads a number that long digit by digit anyway.
constexpr int kDigitsInANumber = 32;
// Cantonese and Shan break a number after every digit, and LookupThousands writes the name of a
// number of 12 to 14 digits past a buffer of 12 bytes (longer ones are read digit by digit).
constexpr int kDigitsInANumberBrokenByDigit = 11;
constexpr std::string_view kNumbersBrokenByDigit[] = {"sit/yue", "tai/shn"};
// Kyrgyz groups a number of more than 14 digits with commas of its own, and the last group with
// its comma ("406,") is read by TranslateRules as a word (see SeparateSymbol).
constexpr int kDigitsInAKyrgyzNumber = 14;

constexpr char32_t kIndicScripts = 0x0900;  // Devanagari, the first of them
constexpr int kNoScript = EspeakInput::kNoScript;
constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;

std::size_t Utf8Bytes(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

bool IsAsciiLetter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool IsAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// What ends a token for eSpeak NG, and what it passes over after a dot.
bool IsBlankCharacter(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Format characters that eSpeak NG has no sound for and reads as the end of a word: zero-width
// space, word joiner, byte-order mark, direction marks and embeddings, variation selectors, the
// grapheme joiner, the invisible operators. Between the letters and dots of a run and in its
// words they shift what TranslateRules and RemoveEnding count, until an ending is taken from
// before the start of the clause ("\u200ba\u200bb.\u200bc.", a word of Irish between bidi marks).
// Each is given as the blank it is read as. The joiners, which Indic words and emoji sequences are
// made with, and the soft hyphen stay.
bool IsSilentFormat(char32_t c) {
  return c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || c == 0x034F || c == 0x180E || c == 0x061C ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0000 && c <= 0xE01EF);
}

// The rule, one character after another, for one stretch of text that eSpeak NG reads as a
// whole: a document's text (its tags left out), or an alias.
class WordLimits {
 public:
  explicit WordLimits(const EspeakInput& input) : input_(input) {}

  struct Step {
    bool blank_before = false;   // a blank goes in before the character
    bool blanks_before = false;  // two, which end a number's groups too
    bool as_blank = false;       // the character is given as a blank
    bool blank_after = false;    // a blank goes in after the character
  };

  // `next`: the character after c in the source, or 0. `text`: c is of the text, not of the
  // phonemes we give (whose symbols are phonemes).
  Step Next(char32_t c, char32_t next = 0, bool text = true) {
    Step step;
    CountRun(c, next, step);
    LimitToken(c, step);
    SeparateDashedWord(c, step);
    LimitNumber(c, step);
    SeparateScripts(c, step);
    if (text) SeparateSymbol(c, next, step);
    CountDigits(c, step);
    if (!IsBlankCharacter(c)) last_non_blank_ = c;
    before_previous_ = previous_;
    previous_ = c;
    return step;
  }

 private:
  enum class TokenKind { kUnknown, kLetters, kOther };

  bool IsWordLetter(std::optional<char32_t> c) const { return c && input_.IsWordLetter(*c); }

  // Only a word of two letters or a number of two digits ends a run: everything else, blanks,
  // punctuation of any kind, format characters, may be passed over by eSpeak NG.
  void CountRun(char32_t c, char32_t next, Step& step) {
    if ((IsWordLetter(c) && IsWordLetter(previous_)) ||
        (IsAsciiDigit(c) && previous_ && IsAsciiDigit(*previous_))) {
      dots_ = 0;
    }
    if (c != U'.') return;
    if (previous_ != U'.') ++dots_;  // a row of dots is one to eSpeak NG
    step.as_blank = dots_ > kDotsInARun;
    // Two dots, no more, after a word or a symbol ("%..", "50a..") have RemoveEnding take an
    // ending longer than the word and write blanks before the clause's buffer; the second is
    // given as a blank. Three or more are an ellipsis to eSpeak NG, and stay.
    if (previous_ == U'.' && next != U'.' && before_previous_ && *before_previous_ != U'.' &&
        !IsBlankCharacter(*before_previous_)) {
      step.as_blank = true;
    }
  }

  // Punctuation, a hyphen and a word of Devanagari right after them (",-\u0915\u0915",
  // "'-\u0915.\u0915") crash eSpeak NG 1.51 in its clause translation; a blank after the hyphen
  // is read the same.
  void SeparateDashedWord(char32_t c, Step& step) const {
    if (previous_ == U'-' && before_previous_ && !IsBlankCharacter(*before_previous_) &&
        !input_.IsAlphanumeric(*before_previous_) && IsWordLetter(c)) {
      step.blank_before = true;
    }
    // A word of an Indic script (or one further on) right after punctuation or a digit
    // ("\u0915?\u0915", "1'\u0915") has eSpeak NG, switching language for it, read a dictionary it
    // has just freed. The joiners inside such words are part of them.
    if (c >= kIndicScripts && IsWordLetter(c) && previous_ && !IsBlankCharacter(*previous_) &&
        !IsWordLetter(*previous_) && *previous_ != kZeroWidthNonJoiner &&
        *previous_ != kZeroWidthJoiner) {
      step.blank_before = true;
    }
  }

  // A number's digits, across the single separators between them ("1,234 567.8"), are cut by two
  // blanks every kDigitsInANumber: eSpeak NG joins groups of digits after a separator or a blank
  // into one number, and two blanks end that. Digits of other scripts count too, since some
  // languages read them as 0 to 9.
  void LimitNumber(char32_t c, Step& step) {
    if (!input_.IsDigit(c)) return;
    const bool goes_on =
        previous_ &&
        (input_.IsDigit(*previous_) ||
         (IsNumberSeparator(*previous_) && before_previous_ && input_.IsDigit(*before_previous_)));
    number_digits_ = goes_on ? number_digits_ + 1 : 1;
    if (number_digits_ > input_.DigitsInANumber()) {
      step.blanks_before = true;
      number_digits_ = 1;
    }
  }

  static bool IsNumberSeparator(char32_t c) {
    return c == U',' || c == U'.' || c == U' ' || c == U'\'' || c == 0xA0 || c == 0x2009 ||
           c == 0x202F || c == 0x066B || c == 0x066C;
  }

  // A word of one script with a letter of another in it ("\u0563\u0915", also with format
  // characters or marks between) has eSpeak NG switch language for the word and again for the
  // letter, freeing the first language while it still reads with it. A blank between two
  // scripts makes them two words.
  void SeparateScripts(char32_t c, Step& step) {
    const int script = input_.ScriptOf(c);
    if (script == kNoScript) {
      if (!input_.IsMarkOrFormat(c)) last_script_ = kNoScript;
      return;
    }
    if (last_script_ != kNoScript && last_script_ != script) step.blank_before = true;
    last_script_ = script;
  }

  // In a voice whose language's rules have no default group, TranslateRules reads a character
  // with no rule of its own that begins a word (a symbol alone, after digits or a dot: "+",
  // "1#", ".$", "%.a"; a dot before digits: ".57"; one after a joiner) with a match that
  // MatchRule never set, and writes through its stale pointer or takes its stale ending. A
  // symbol the language's list names is looked up as a word of its own instead, set apart by
  // blanks; one it does not name is given as the blank it is all but read as (eSpeak NG gives
  // it an English name at best). A joiner that joins no letters (next to a symbol, a blank or
  // punctuation: "\u200d\U0001f308", "\u200d.") is a blank, and a dot that begins a number
  // (".57") is followed by one.
  void SeparateSymbol(char32_t c, char32_t next, Step& step) const {
    using Kind = EspeakInput::SymbolKind;
    if (!input_.SymbolsApart()) return;
    const Kind kind = input_.KindOfSymbol(c);
    if (kind == Kind::kUnnamed) {
      step.as_blank = true;
    } else if (kind == Kind::kNamed) {
      if (previous_ && !IsBlankCharacter(*previous_)) step.blank_before = true;
      step.blank_after = next == 0 || !IsBlankCharacter(next);
    } else if (c == kZeroWidthJoiner || c == kZeroWidthNonJoiner) {
      step.as_blank = !previous_ || JoinsNothing(*previous_) || (next != 0 && JoinsNothing(next));
    } else if (c == U'.' || c == U',' || c == U':') {
      SeparateNumberPunctuation(c, next, step);
    }
  }

  // TranslateNumber takes no number that a dot or comma follows a letter in ("b.5", ",5"): a
  // blank after the dot keeps the dot from beginning what TranslateRules reads. Nor does it take
  // one of four digits or more that begins with a zero ("0565.1") or one of more than 14 digits,
  // which it cuts, the dot going with the last group ("406801995069543.0", in Kyrgyz "543,0"):
  // there the dot or comma is set apart on both sides. eSpeak NG's digits include the
  // superscripts ("\u00b2:").
  void SeparateNumberPunctuation(char32_t c, char32_t next, Step& step) const {
    if (previous_ && IsSuperscriptDigit(*previous_)) {
      step.blank_before = true;
      return;
    }
    if (c == U':' || next == 0 || IsBlankCharacter(next)) return;
    if (!previous_ || !input_.IsDigit(*previous_)) {
      step.blank_after = input_.IsDigit(next);
    } else if ((digits_from_zero_ && digits_ >= kDigitsFromZero) || digits_ > kDigitsTaken) {
      step.blank_before = true;
      step.blank_after = true;
    }
  }

  // "07.30" and "012.5" are read as numbers; "0123.5" is not. Nor is one of more than 14
  // digits: eSpeak NG cuts it, and the dot goes with its last group ("406801995069543.0").
  static constexpr int kDigitsFromZero = 4;
  static constexpr int kDigitsTaken = 14;

  static bool IsSuperscriptDigit(char32_t c) {
    return c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0x2070 && c <= 0x2079);
  }

  // The digits in a row up to c, and whether the first of them is a zero.
  // A blank put in before c (a long number cut) begins a new row.
  void CountDigits(char32_t c, const Step& step) {
    if (step.blank_before || step.blanks_before) digits_ = 0;
    if (!input_.IsDigit(c)) {
      digits_ = 0;
      return;
    }
    if (digits_ == 0) digits_from_zero_ = c == U'0';
    ++digits_;
  }

  // What a joiner beside it cannot join to a letter.
  bool JoinsNothing(char32_t c) const {
    return IsBlankCharacter(c) || (c < 0x80 && !IsAsciiLetter(c) && !IsAsciiDigit(c)) ||
           input_.KindOfSymbol(c) != EspeakInput::SymbolKind::kNone;
  }

  void LimitToken(char32_t c, Step& step) {
    // eSpeak NG ends a word of letters at any other character of ASCII but these.
    if (in_token_ && kind_ == TokenKind::kLetters && c < 0x80 && !IsAsciiLetter(c) && c != U'\'' &&
        c != U'-' && c != U'\b' && !IsBlankCharacter(c)) {
      in_token_ = false;
    }
    if (c == U'.' && !in_token_) {
      in_token_ = true;
      token_bytes_ = 0;
      kind_ = TokenKind::kUnknown;
    } else if (IsBlankCharacter(c)) {
      // Blanks right after the dot, or after punctuation, do not end what is copied.
      if (in_token_ && last_non_blank_ && input_.IsAlphanumeric(*last_non_blank_)) {
        in_token_ = false;
      }
    } else if (in_token_) {
      if (c == U'.' && previous_ == U'.') {
        // A row of dots is one character to eSpeak NG.
      } else if (token_bytes_ + Utf8Bytes(c) > kTokenBytes) {
        step.blank_before = true;
        token_bytes_ = Utf8Bytes(c);
      } else {
        token_bytes_ += Utf8Bytes(c);
      }
      if (kind_ == TokenKind::kUnknown) {
        kind_ = IsWordLetter(c) ? TokenKind::kLetters : TokenKind::kOther;
      }
    }
  }

  const EspeakInput& input_;
  int dots_ = 0;
  int number_digits_ = 0;
  int digits_ = 0;
  bool digits_from_zero_ = false;
  int last_script_ = kNoScript;
  std::optional<char32_t> previous_;
  std::optional<char32_t> before_previous_;
  std::optional<char32_t> last_non_blank_;
  bool in_token_ = false;
  std::size_t token_bytes_ = 0;
  TokenKind kind_ = TokenKind::kUnknown;
};

// A lexicon's word, in characters of the text eSpeak NG is given.
struct CharacterMatch {
  std::size_t begin;
  std::size_t end;
  const Pronunciation* pronunciation;
};

std::vector<CharacterMatch> CharacterMatches(const WideText& text,
                                             std::span<const LexiconMatch> matches) {
  std::vector<CharacterMatch> ranges;
  const std::vector<std::int32_t>& offsets = text.utf16_offsets;
  for (const LexiconMatch& match : matches) {
    const auto begin = std::lower_bound(offsets.begin(), offsets.end() - 1, match.span.start);
    const auto end =
        std::lower_bound(begin, offsets.end() - 1, match.span.start + match.span.length);
    if (begin == end) continue;
    ranges.push_back({static_cast<std::size_t>(begin - offsets.begin()),
                      static_cast<std::size_t>(end - offsets.begin()), match.pronunciation});
  }
  return ranges;
}

bool SaysPhonemes(const Pronunciation& said) {
  return said.kind == Pronunciation::Kind::kPhonemes && !said.espeak_phonemes.empty();
}

// The text eSpeak NG is given, each character with the position of the one of the source it
// stands for.
class Output {
 public:
  Output(const WideText& source, bool guard_brackets)
      : source_(source), guard_brackets_(guard_brackets) {
    made_.text.reserve(source.text.size());
    made_.utf16_offsets.reserve(source.text.size() + 1);
  }

  // What a lexicon says in place of the word that begins at source character `at`.
  void Say(const Pronunciation& said, std::size_t at, WordLimits& limits) {
    if (SaysPhonemes(said)) {
      const std::string& names = said.espeak_phonemes;
      // In a document eSpeak NG reads a tag right after "]]" as text: a blank keeps them apart.
      for (char32_t c : U"[[" + std::u32string(names.begin(), names.end()) + U"]] ") {
        Said(c, at, limits, true);
      }
      phonemes_ = true;
    } else if (said.kind == Pronunciation::Kind::kAlias) {
      for (char32_t c : ToWideText(said.alias).text) Said(c, at, limits, false);
    }
  }

  bool Phonemes() const { return phonemes_; }

  void Copy(std::size_t from, std::size_t to) {
    made_.text.append(source_.text, from, to - from);
    made_.utf16_offsets.insert(made_.utf16_offsets.end(),
                               source_.utf16_offsets.begin() + static_cast<std::ptrdiff_t>(from),
                               source_.utf16_offsets.begin() + static_cast<std::ptrdiff_t>(to));
  }

  void Put(std::u32string_view text, std::size_t at) {
    made_.text.append(text);
    made_.utf16_offsets.insert(made_.utf16_offsets.end(), text.size(), source_.utf16_offsets[at]);
  }

  // One character of text as eSpeak NG reads it, from source characters [begin, end): an
  // entity is several.
  void Text(char32_t c, std::size_t begin, std::size_t end, WordLimits& limits) {
    if (IsSilentFormat(c)) {
      Said(U' ', begin, limits, true);
      return;
    }
    if (Guarded(c)) Said(U' ', begin, limits, true);
    last_ = c;
    const WordLimits::Step step =
        limits.Next(c, end < source_.text.size() ? source_.text[end] : U'\0');
    if (step.blanks_before) Put(U"  ", begin);
    if (step.blank_before) Put(U" ", begin);
    if (step.as_blank) {
      Put(U" ", begin);
    } else {
      Copy(begin, end);
    }
    if (step.blank_after) Put(U" ", begin);
  }

  WideText Take() {
    made_.utf16_offsets.push_back(source_.utf16_offsets.back());
    return std::move(made_);
  }

 private:
  // A second "[" in a row of the text's own, while phonemes of ours are given.
  bool Guarded(char32_t c) const { return guard_brackets_ && c == U'[' && last_ == U'['; }

  // A character that stands for source character `at` without being it. `ours`: part of the
  // phonemes we give, which no guard touches.
  void Said(char32_t c, std::size_t at, WordLimits& limits, bool ours) {
    if (!ours && IsSilentFormat(c)) c = U' ';
    if (!ours && Guarded(c)) Said(U' ', at, limits, true);
    last_ = c;
    const WordLimits::Step step = limits.Next(c, U'\0', !ours);
    if (step.blanks_before) Put(U"  ", at);
    if (step.blank_before) Put(U" ", at);
    const char32_t given = step.as_blank ? U' ' : c;
    Put(std::u32string_view(&given, 1), at);
    if (step.blank_after) Put(U" ", at);
  }

  const WideText& source_;
  WideText made_;
  const bool guard_brackets_;
  char32_t last_ = 0;
  bool phonemes_ = false;
};

// The character an entity stands for, as eSpeak NG decodes it, and where it ends; nothing for
// an ampersand that begins none.
std::optional<std::pair<char32_t, std::size_t>> Entity(std::u32string_view text, std::size_t at) {
  constexpr std::size_t kLongest = 12;
  const std::size_t end = text.substr(at, kLongest).find(U';');
  if (end == std::u32string_view::npos || end < 2) return std::nullopt;
  const std::u32string_view name = text.substr(at + 1, end - 1);
  static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
      {"amp", U'&'}, {"lt", U'<'}, {"gt", U'>'}, {"quot", U'"'}, {"apos", U'\''}};
  for (const auto& [named, c] : kNamed) {
    if (EqualsIgnoringAsciiCase(name, named)) return std::pair{c, at + end + 1};
  }
  if (name.front() != U'#') return std::nullopt;
  const bool hex = name.size() > 1 && (name[1] == U'x' || name[1] == U'X');
  char32_t value = 0;
  const std::u32string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  for (char32_t d : digits) {
    int digit = IsAsciiDigit(d) ? static_cast<int>(d - U'0')
                : hex && AsciiLower(d) >= U'a' && AsciiLower(d) <= U'f'
                    ? static_cast<int>(AsciiLower(d) - U'a' + 10)
                    : -1;
    if (digit < 0 || value > 0x10FFFF) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
  }
  return std::pair{value, at + end + 1};
}

struct Attribute {
  std::u32string_view name;
  std::size_t value_begin;  // in the document
  std::size_t value_end;
};

// Walks an SSML document as eSpeak NG reads it: comments, processing instructions and tags are
// copied (a <break> given as a time of ours, an alias limited as text of its own), the rest is
// text, entities decoded.
class SsmlInput {
 public:
  SsmlInput(const WideText& document, const EspeakInput& input, std::vector<CharacterMatch> matches,
            bool guard_brackets)
      : text_(document.text),
        offsets_(document.utf16_offsets),
        out_(document, guard_brackets),
        limits_(input),
        matches_(std::move(matches)) {}

  bool Phonemes() const { return out_.Phonemes(); }
  std::vector<EspeakMark> TakeMarks() { return std::move(marks_); }

  WideText Make() {
    while (at_ < text_.size()) {
      if (Starts(U"<!--")) {
        CopyThrough(U"-->");
      } else if (Starts(U"<![CDATA[")) {
        CData();
      } else if (Starts(U"<?")) {
        CopyThrough(U"?>");
      } else if (text_[at_] == U'<') {
        Tag();
      } else {
        TextAt(limits_);
      }
    }
    return out_.Take();
  }

 private:
  bool Starts(std::u32string_view prefix) const { return text_.substr(at_).starts_with(prefix); }

  void CopyThrough(std::u32string_view end) {
    const std::size_t found = text_.find(end, at_);
    const std::size_t to = found == std::u32string_view::npos ? text_.size() : found + end.size();
    out_.Copy(at_, to);
    at_ = to;
  }

  void CData() {
    out_.Copy(at_, at_ + 9);
    at_ += 9;
    while (at_ < text_.size() && !Starts(U"]]>")) {
      Note(text_[at_]);
      out_.Text(text_[at_], at_, at_ + 1, limits_);
      ++at_;
    }
    CopyThrough(U"]]>");
  }

  // One character of text at at_, or the entity there, or a lexicon's word that begins there.
  void TextAt(WordLimits& limits) {
    while (next_match_ < matches_.size() && matches_[next_match_].begin < at_) ++next_match_;
    if (next_match_ < matches_.size() && matches_[next_match_].begin == at_) {
      const CharacterMatch& match = matches_[next_match_++];
      Note(U'x');
      out_.Say(*match.pronunciation, at_, limits);
      at_ = match.end;
      return;
    }
    if (text_[at_] == U'&') {
      if (const auto entity = Entity(text_, at_)) {
        Note(entity->first);
        out_.Text(entity->first, at_, entity->second, limits);
        at_ = entity->second;
        return;
      }
    }
    Note(text_[at_]);
    out_.Text(text_[at_], at_, at_ + 1, limits);
    ++at_;
  }

  void Note(char32_t c) {
    if (!IsBlankCharacter(c)) breaks_.Speech();
  }

  // Where the tag that begins at at_ ends, past its '>'; a '>' inside quotes is the value's.
  std::size_t TagEnd() const {
    char32_t quote = 0;
    for (std::size_t i = at_ + 1; i < text_.size(); ++i) {
      if (quote != 0) {
        if (text_[i] == quote) quote = 0;
      } else if (text_[i] == U'"' || text_[i] == U'\'') {
        quote = text_[i];
      } else if (text_[i] == U'>') {
        return i + 1;
      }
    }
    return text_.size();
  }

  std::vector<Attribute> Attributes(std::size_t from, std::size_t end) const {
    std::vector<Attribute> attributes;
    std::size_t i = from;
    auto skip_space = [&] {
      while (i < end && IsXmlSpace(text_[i])) ++i;
    };
    for (;;) {
      skip_space();
      const std::size_t name = i;
      while (i < end && !IsXmlSpace(text_[i]) && text_[i] != U'=' && text_[i] != U'/' &&
             text_[i] != U'>') {
        ++i;
      }
      if (i == name) {
        if (i >= end || text_[i] == U'>') return attributes;
        ++i;  // a '/' or a stray '='
        continue;
      }
      const std::u32string_view attribute_name = text_.substr(name, i - name);
      skip_space();
      if (i >= end || text_[i] != U'=') continue;
      ++i;
      skip_space();
      if (i >= end || (text_[i] != U'"' && text_[i] != U'\'')) continue;
      const std::size_t close = text_.find(text_[i], i + 1);
      if (close == std::u32string_view::npos || close >= end) return attributes;
      attributes.push_back({attribute_name, i + 1, close});
      i = close + 1;
    }
  }

  void Tag() {
    const std::size_t end = TagEnd();
    std::size_t name_end = at_ + 1;
    while (name_end < end && !IsXmlSpace(text_[name_end]) && text_[name_end] != U'/' &&
           text_[name_end] != U'>') {
      ++name_end;
    }
    const std::vector<Attribute> attributes = Attributes(name_end, end);
    const std::u32string_view name = text_.substr(at_ + 1, name_end - at_ - 1);
    if (EqualsIgnoringAsciiCase(name, "break")) {
      Break(attributes, end);
      return;
    }
    if (EqualsIgnoringAsciiCase(name, "mark") && Mark(attributes, end)) return;
    if (EqualsIgnoringAsciiCase(name, "phoneme") && Phoneme(attributes, end)) return;
    // An alias is spoken in place of the element's text, run together with the text around it
    // ("a.a.<sub alias='a.a.'>x</sub>bbb" reads as one run and its token): it goes through the
    // document's rules where it stands, and the element's own text after it, which eSpeak NG
    // skips, only adds to what they count.
    for (const Attribute& attribute : attributes) {
      if (!EqualsIgnoringAsciiCase(attribute.name, "alias")) continue;
      out_.Copy(at_, attribute.value_begin);
      for (at_ = attribute.value_begin; at_ < attribute.value_end;) TextAt(limits_);
    }
    out_.Copy(at_, end);
    at_ = end;
  }

  std::string AsciiValue(const std::vector<Attribute>& attributes, std::string_view name) const {
    std::string value;
    for (const Attribute& attribute : attributes) {
      if (!EqualsIgnoringAsciiCase(attribute.name, name)) continue;
      for (std::size_t i = attribute.value_begin; i < attribute.value_end; ++i) {
        value += text_[i] < 0x80 ? static_cast<char>(text_[i]) : '?';
      }
      return value;
    }
    return value;
  }

  // An attribute's value as the document means it, its entities decoded (UTF-8); as an XML
  // reader gives it with `xml_spaces`, every tab and line end written in it a space.
  std::string Value(const std::vector<Attribute>& attributes, std::string_view name,
                    bool xml_spaces = false) const {
    std::u16string value;
    for (const Attribute& attribute : attributes) {
      if (!EqualsIgnoringAsciiCase(attribute.name, name)) continue;
      for (std::size_t i = attribute.value_begin; i < attribute.value_end;) {
        char32_t c = text_[i++];
        if (xml_spaces && (c == U'\t' || c == U'\n' || c == U'\r')) {
          // A line end CR LF is one.
          if (c == U'\r' && i < attribute.value_end && text_[i] == U'\n') ++i;
          c = U' ';
        } else if (c == U'&') {
          if (const auto entity = Entity(text_, i - 1)) {
            c = entity->first;
            i = entity->second;
          }
        }
        if (c > 0xFFFF && c <= 0x10FFFF) {
          value += HighSurrogateOf(c);
          value += LowSurrogateOf(c);
        } else if (c <= 0xFFFF) {
          value += static_cast<char16_t>(c);
        }
      }
      break;
    }
    return FromUtf16(value);
  }

  // A <phoneme> whose "ph" eSpeak NG's phonemes can say: the element as it is, with those
  // phonemes in place of its content, where the content begins. Anything else (another alphabet,
  // a symbol without a sound) is left to eSpeak NG, which reads the content.
  bool Phoneme(const std::vector<Attribute>& attributes, std::size_t end) {
    std::string alphabet = Value(attributes, "alphabet");
    if (alphabet.empty()) alphabet = "ipa";
    const std::optional<PhoneticAlphabet> known = PhoneticAlphabetNamed(alphabet);
    if (!known) return false;
    Pronunciation said;
    said.kind = Pronunciation::Kind::kPhonemes;
    try {
      said.espeak_phonemes = EspeakPhonemes(ToIpa(Value(attributes, "ph"), *known));
    } catch (const PhoneticError&) {
      return false;
    }
    out_.Copy(at_, end);
    at_ = end;
    Note(U'x');
    out_.Say(said, at_, limits_);
    const bool empty = end >= 2 && text_[end - 2] == U'/';
    if (empty) return true;
    // The content is not read: eSpeak NG goes on at the element's end tag.
    std::size_t close = at_;
    while (close < text_.size() &&
           !(text_[close] == U'<' && close + 1 < text_.size() && text_[close + 1] == U'/' &&
             StartsWithIgnoringAsciiCase(text_.substr(close + 2), std::string_view("phoneme")))) {
      ++close;
    }
    at_ = close;
    return true;
  }

  // A <mark> with a name is given by its place in marks_, its name kept here whole. One without
  // (or with an empty one) is left to eSpeak NG, which passes over it.
  bool Mark(const std::vector<Attribute>& attributes, std::size_t end) {
    std::string name = Value(attributes, "name", true);
    if (name.empty()) return false;
    const std::int32_t begin = offsets_[at_];
    marks_.push_back({std::move(name), {begin, offsets_[end] - begin}});
    const bool empty = end >= 2 && text_[end - 2] == U'/';
    const std::string tag =
        "<mark name=\"" + std::to_string(marks_.size() - 1) + "\"" + (empty ? "/>" : ">");
    out_.Put(std::u32string(tag.begin(), tag.end()), at_);
    at_ = end;
    return true;
  }

  // Whatever the document's <break> says, eSpeak NG is given the time that Flite's voices pause
  // for, within what the breaks before it leave.
  void Break(const std::vector<Attribute>& attributes, std::size_t end) {
    std::optional<std::chrono::milliseconds> pause = BreakTime(AsciiValue(attributes, "time"));
    if (!pause) pause = BreakStrength(AsciiValue(attributes, "strength"));
    const std::chrono::milliseconds heard = breaks_.Take(*pause);
    const bool empty = end >= 2 && text_[end - 2] == U'/';
    std::string tag =
        "<break time=\"" + std::to_string(heard.count()) + "ms\"" + (empty ? "/>" : ">");
    out_.Put(std::u32string(tag.begin(), tag.end()), at_);
    at_ = end;
  }

  std::u32string_view text_;
  const std::vector<std::int32_t>& offsets_;
  Output out_;
  WordLimits limits_;
  BreakBudget breaks_;
  std::vector<EspeakMark> marks_;
  std::vector<CharacterMatch> matches_;
  std::size_t next_match_ = 0;
  std::size_t at_ = 0;
};

bool AnyPhonemes(const std::vector<CharacterMatch>& matches) {
  return std::any_of(matches.begin(), matches.end(), [](const CharacterMatch& match) {
    return SaysPhonemes(*match.pronunciation);
  });
}

// Whether a document has a <phoneme> element, which may give phonemes of ours.
bool HasPhonemeElement(std::u32string_view document) {
  constexpr std::u32string_view kTag = U"<phoneme";
  for (std::size_t at = document.find(U'<'); at != std::u32string_view::npos;
       at = document.find(U'<', at + 1)) {
    if (StartsWithIgnoringAsciiCase(document.substr(at), std::string_view("<phoneme"))) {
      const std::size_t after = at + kTag.size();
      if (after >= document.size() || IsXmlSpace(document[after]) || document[after] == U'>' ||
          document[after] == U'/') {
        return true;
      }
    }
  }
  return false;
}

struct CharacterRange {
  char32_t first;
  char32_t last;
};

bool InAny(char32_t c, std::initializer_list<CharacterRange> ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [c](const CharacterRange& range) {
    return c >= range.first && c <= range.last;
  });
}

// The languages whose rules (dictsource/*_rules of eSpeak NG 1.51) have no default group, and
// the symbols their lists (*_list, *_listx, *_extra) name as words; with_emoji: they have the
// emoji list too (*_emoji, the same for all of them).
struct SymbolNames {
  std::string_view language;
  std::u32string_view named;
  bool with_emoji;
};
constexpr SymbolNames kNoDefaultGroup[] = {
    {"as", U"$%+=", false},
    {"be", U"", false},
    {"bpy", U"", false},
    {"chr", U"", false},
    {"cv", U"", false},
    {"ga", U"%", true},
    {"gd", U"", true},
    {"gn", U"", false},
    {"he", U"", false},
    {"hi", U"$%*+=", true},
    {"ht", U"", false},
    {"hy", U"$%*+=", true},
    {"ia", U"", false},
    {"io", U"", false},
    {"ja", U"", true},
    {"kk", U"", false},
    {"ky", U"#$%&*+/<=>@\\^`|~\u00d7\u2116", true},
    {"mi", U"", false},
    {"my", U"", true},
    {"nog", U"", false},
    {"om", U"%*+=\u00a3\u20ac", false},
    {"qu", U"", false},
    {"quc", U"", false},
    {"qya", U"", false},
    {"sjn", U"", false},
    {"smj", U"#%&*+/=@\\^\u20ac", false},
    {"tk", U"", false},
    {"ug", U"", false},
    {"uk", U"", false},
};

// The characters of eSpeak NG 1.51's emoji list.
constexpr CharacterRange kNamedEmoji[] = {
    {0xA9, 0xA9},       {0xAE, 0xAE},       {0x203C, 0x203C},   {0x2049, 0x2049},
    {0x2122, 0x2122},   {0x2194, 0x2199},   {0x21A9, 0x21AA},   {0x231A, 0x231B},
    {0x2328, 0x2328},   {0x23CF, 0x23CF},   {0x23E9, 0x23F3},   {0x23F8, 0x23FA},
    {0x24C2, 0x24C2},   {0x25AA, 0x25AB},   {0x25B6, 0x25B6},   {0x25C0, 0x25C0},
    {0x25FB, 0x25FE},   {0x2600, 0x2604},   {0x260E, 0x260E},   {0x2611, 0x2611},
    {0x2614, 0x2615},   {0x2618, 0x2618},   {0x261D, 0x261D},   {0x2620, 0x2620},
    {0x2622, 0x2623},   {0x2626, 0x2626},   {0x262A, 0x262A},   {0x262E, 0x262F},
    {0x2638, 0x263A},   {0x2640, 0x2640},   {0x2642, 0x2642},   {0x2648, 0x2653},
    {0x265F, 0x2660},   {0x2663, 0x2663},   {0x2665, 0x2666},   {0x2668, 0x2668},
    {0x267B, 0x267B},   {0x267E, 0x267F},   {0x2692, 0x2697},   {0x2699, 0x2699},
    {0x269B, 0x269C},   {0x26A0, 0x26A1},   {0x26AA, 0x26AB},   {0x26B0, 0x26B1},
    {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26C8, 0x26C8},   {0x26CE, 0x26CF},
    {0x26D1, 0x26D1},   {0x26D3, 0x26D4},   {0x26E9, 0x26EA},   {0x26F0, 0x26F5},
    {0x26F7, 0x26FA},   {0x26FD, 0x26FD},   {0x2702, 0x2702},   {0x2705, 0x2705},
    {0x2708, 0x270D},   {0x270F, 0x270F},   {0x2712, 0x2712},   {0x2714, 0x2714},
    {0x2716, 0x2716},   {0x271D, 0x271D},   {0x2721, 0x2721},   {0x2728, 0x2728},
    {0x2733, 0x2734},   {0x2744, 0x2744},   {0x2747, 0x2747},   {0x274C, 0x274C},
    {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2763, 0x2764},
    {0x2795, 0x2797},   {0x27A1, 0x27A1},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2934, 0x2935},   {0x2B05, 0x2B07},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},
    {0x2B55, 0x2B55},   {0x3030, 0x3030},   {0x303D, 0x303D},   {0x3297, 0x3297},
    {0x3299, 0x3299},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F170, 0x1F171},
    {0x1F17E, 0x1F17F}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F201, 0x1F202},
    {0x1F21A, 0x1F21A}, {0x1F22F, 0x1F22F}, {0x1F232, 0x1F23A}, {0x1F250, 0x1F251},
    {0x1F300, 0x1F321}, {0x1F324, 0x1F393}, {0x1F396, 0x1F397}, {0x1F399, 0x1F39B},
    {0x1F39E, 0x1F3F0}, {0x1F3F3, 0x1F3F5}, {0x1F3F7, 0x1F4FD}, {0x1F4FF, 0x1F53D},
    {0x1F549, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F56F, 0x1F570}, {0x1F573, 0x1F57A},
    {0x1F587, 0x1F587}, {0x1F58A, 0x1F58D}, {0x1F590, 0x1F590}, {0x1F595, 0x1F596},
    {0x1F5A4, 0x1F5A5}, {0x1F5A8, 0x1F5A8}, {0x1F5B1, 0x1F5B2}, {0x1F5BC, 0x1F5BC},
    {0x1F5C2, 0x1F5C4}, {0x1F5D1, 0x1F5D3}, {0x1F5DC, 0x1F5DE}, {0x1F5E1, 0x1F5E1},
    {0x1F5E3, 0x1F5E3}, {0x1F5E8, 0x1F5E8}, {0x1F5EF, 0x1F5EF}, {0x1F5F3, 0x1F5F3},
    {0x1F5FA, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CB, 0x1F6D2}, {0x1F6E0, 0x1F6E5},
    {0x1F6E9, 0x1F6E9}, {0x1F6EB, 0x1F6EC}, {0x1F6F0, 0x1F6F0}, {0x1F6F3, 0x1F6F9},
    {0x1F910, 0x1F93A}, {0x1F93C, 0x1F93E}, {0x1F940, 0x1F945}, {0x1F947, 0x1F94C},
    {0x1F94E, 0x1F970}, {0x1F973, 0x1F976}, {0x1F97A, 0x1F97A}, {0x1F97C, 0x1F9A2},
    {0x1F9B0, 0x1F9B9}, {0x1F9C0, 0x1F9C2}, {0x1F9D0, 0x1F9EE}, {0x1F9F0, 0x1F9FF}};

// A symbol as the rule takes it: of ASCII those that eSpeak NG does not read as punctuation,
// Latin-1's signs, currencies, the blocks of letterlike and mathematical symbols, arrows,
// shapes and dingbats, and the emoji; the letters and numbers among them are not.
bool IsSymbol(char32_t c) {
  if (c < 0x80)
    return std::u32string_view(U"#$%&*+/<=>@\\^`|~").find(c) != std::u32string_view::npos;
  return InAny(c, {{0xA2, 0xA9},
                   {0xAC, 0xAC},
                   {0xAE, 0xB1},
                   {0xB4, 0xB4},
                   {0xB6, 0xB6},
                   {0xBC, 0xBE},
                   {0xD7, 0xD7},
                   {0xF7, 0xF7},
                   {0x203C, 0x203C},
                   {0x2049, 0x2049},
                   {0x20A0, 0x20CF},
                   {0x2100, 0x2BFF},
                   {0x3030, 0x3030},
                   {0x303D, 0x303D},
                   {0x3297, 0x3297},
                   {0x3299, 0x3299},
                   {0x1F000, 0x1FAFF}});
}

}  // namespace

EspeakInput::EspeakInput()
    : classes_(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)),
      digits_in_a_number_(kDigitsInANumber) {}

void EspeakInput::ForVoice(std::string_view identifier) {
  // "sit/yue-Latn-jyutping" is Cantonese too.
  const bool by_digit =
      std::any_of(std::begin(kNumbersBrokenByDigit), std::end(kNumbersBrokenByDigit),
                  [identifier](std::string_view voice) {
                    return identifier == voice ||
                           (identifier.starts_with(voice) && identifier[voice.size()] == '-');
                  });
  digits_in_a_number_ = by_digit ? kDigitsInANumberBrokenByDigit : kDigitsInANumber;
  // The language of "cel/ga" or "ine/hy-arevmda" after the family; Western Armenian ("hyw")
  // reads with Armenian's dictionary.
  std::string_view language = identifier.substr(identifier.rfind('/') + 1);
  language = language.substr(0, language.find('-'));
  if (language == "hyw") language = "hy";
  if (language == "ky") digits_in_a_number_ = kDigitsInAKyrgyzNumber;
  symbols_apart_ = false;
  named_symbols_ = {};
  names_emoji_ = false;
  for (const SymbolNames& names : kNoDefaultGroup) {
    if (names.language != language) continue;
    symbols_apart_ = true;
    named_symbols_ = names.named;
    names_emoji_ = names.with_emoji;
  }
}

EspeakInput::SymbolKind EspeakInput::KindOfSymbol(char32_t c) const {
  if (!symbols_apart_ || !IsSymbol(c) || IsAlphanumeric(c)) return SymbolKind::kNone;
  const bool named = named_symbols_.find(c) != std::u32string_view::npos ||
                     (names_emoji_ && std::any_of(std::begin(kNamedEmoji), std::end(kNamedEmoji),
                                                  [c](const CharacterRange& range) {
                                                    return c >= range.first && c <= range.last;
                                                  }));
  return named ? SymbolKind::kNamed : SymbolKind::kUnnamed;
}

EspeakInput::~EspeakInput() {
  if (classes_ != nullptr) freelocale(classes_);
}

// A letter that eSpeak NG keeps together with the next one in a word. Without the C.UTF-8
// classes (a machine without them), only ASCII's: more runs are then cut than need be, never
// fewer.
bool EspeakInput::IsWordLetter(char32_t c) const {
  if (c < 0x80 || classes_ == nullptr) return IsAsciiLetter(c);
  return c < 0x2E80 && iswalpha_l(static_cast<wint_t>(c), classes_) != 0;
}

bool EspeakInput::IsAlphanumeric(char32_t c) const {
  if (c < 0x80 || classes_ == nullptr) return IsAsciiLetter(c) || IsAsciiDigit(c);
  return iswalnum_l(static_cast<wint_t>(c), classes_) != 0;
}

namespace {

// The scripts by their blocks. Han, kana, bopomofo and Hangul are one: Japanese writes a word in
// kanji and kana together.
enum Script : int {
  kLatin,
  kGreek,
  kCyrillic,
  kArmenian,
  kHebrew,
  kArabic,
  kThai,
  kLao,
  kTibetan,
  kMyanmar,
  kGeorgian,
  kEthiopic,
  kCherokee,
  kEastAsian,
  kOtherScript,
  kIndic,  // and on, one for each of the ten blocks from Devanagari to Sinhala
};

}  // namespace

int EspeakInput::ScriptOf(char32_t c) const {
  const bool letter =
      c < 0x80 ? IsAsciiLetter(c)
               : classes_ != nullptr && iswalpha_l(static_cast<wint_t>(c), classes_) != 0;
  if (!letter || IsDigit(c)) return kNoScript;
  if (c >= 0x0900 && c < 0x0E00) return kIndic + static_cast<int>((c - 0x0900) / 0x80);
  if (c < 0x0370 || InAny(c, {{0x1D00, 0x1EFF}, {0x2C60, 0x2C7F}, {0xA720, 0xA7FF}})) return kLatin;
  if (c < 0x0400 || InAny(c, {{0x1F00, 0x1FFF}})) return kGreek;
  if (c < 0x0530 || InAny(c, {{0x1C80, 0x1C8F}, {0x2DE0, 0x2DFF}, {0xA640, 0xA69F}}))
    return kCyrillic;
  if (c < 0x0590 || InAny(c, {{0xFB13, 0xFB17}})) return kArmenian;
  if (c < 0x0600 || InAny(c, {{0xFB1D, 0xFB4F}})) return kHebrew;
  if (c < 0x0700 ||
      InAny(c, {{0x0750, 0x077F}, {0x08A0, 0x08FF}, {0xFB50, 0xFDFF}, {0xFE70, 0xFEFC}})) {
    return kArabic;
  }
  if (InAny(c, {{0x0E00, 0x0E7F}})) return kThai;
  if (InAny(c, {{0x0E80, 0x0EFF}})) return kLao;
  if (InAny(c, {{0x0F00, 0x0FFF}})) return kTibetan;
  if (InAny(c, {{0x1000, 0x109F}, {0xA9E0, 0xA9FF}, {0xAA60, 0xAA7F}})) return kMyanmar;
  if (InAny(c, {{0x10A0, 0x10FF}, {0x1C90, 0x1CBF}, {0x2D00, 0x2D2F}})) return kGeorgian;
  if (InAny(c, {{0x1200, 0x139F}, {0x2D80, 0x2DDF}, {0xAB00, 0xAB2F}})) return kEthiopic;
  if (InAny(c, {{0x13A0, 0x13FF}, {0xAB70, 0xABBF}})) return kCherokee;
  if (InAny(c, {{0x1100, 0x11FF},
                {0x2E80, 0xA4CF},
                {0xA960, 0xA97F},
                {0xAC00, 0xD7FF},
                {0xF900, 0xFAFF},
                {0xFF00, 0xFFEF},
                {0x20000, 0x3FFFF}})) {
    return kEastAsian;
  }
  return kOtherScript;
}

bool EspeakInput::IsDigit(char32_t c) {
  if (IsAsciiDigit(c)) return true;
  // The ten blocks from Devanagari to Sinhala have their digits at the same place.
  if (c >= 0x0966 && c < 0x0E00 && (c - 0x0966) % 0x80 < 10) return true;
  return InAny(c, {{0x0660, 0x0669},
                   {0x06F0, 0x06F9},
                   {0x07C0, 0x07C9},
                   {0x0E50, 0x0E59},
                   {0x0ED0, 0x0ED9},
                   {0x0F20, 0x0F29},
                   {0x1040, 0x1049},
                   {0x1090, 0x1099},
                   {0x17E0, 0x17E9},
                   {0x1810, 0x1819},
                   {0xFF10, 0xFF19}});
}

bool EspeakInput::IsMarkOrFormat(char32_t c) {
  return InAny(c, {{0x00AD, 0x00AD},
                   {0x0300, 0x036F},
                   {0x034F, 0x034F},
                   {0x061C, 0x061C},
                   {0x180E, 0x180E},
                   {0x1AB0, 0x1AFF},
                   {0x1DC0, 0x1DFF},
                   {0x200B, 0x200F},
                   {0x202A, 0x202E},
                   {0x2060, 0x206F},
                   {0x20D0, 0x20FF},
                   {0xFE00, 0xFE0F},
                   {0xFE20, 0xFE2F},
                   {0xFEFF, 0xFEFF},
                   {0xE0100, 0xE01EF}});
}

EspeakText EspeakInput::Prepare(const WideText& text, TextMarkup markup,
                                std::span<const LexiconMatch> matches) const {
  std::vector<CharacterMatch> ranges = CharacterMatches(text, matches);
  bool guard = AnyPhonemes(ranges);
  if (markup == TextMarkup::kSsml) {
    guard = guard || HasPhonemeElement(text.text);
    SsmlInput input(text, *this, std::move(ranges), guard);
    WideText made = input.Make();
    return {std::move(made), input.Phonemes(), input.TakeMarks()};
  }
  Output out(text, guard);
  WordLimits limits(*this);
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.text.size();) {
    while (next < ranges.size() && ranges[next].begin < i) ++next;
    if (next < ranges.size() && ranges[next].begin == i) {
      out.Say(*ranges[next].pronunciation, i, limits);
      i = ranges[next++].end;
      continue;
    }
    out.Text(text.text[i], i, i + 1, limits);
    ++i;
  }
  const bool phonemes = out.Phonemes();
  return {out.Take(), phonemes, {}};
}

std::u16string EspeakInput::DocumentText(std::u16string_view document) {
  std::u16string text(document);
  char16_t quote = 0;
  bool in_markup = false;
  for (char16_t& unit : text) {
    const char16_t c = unit;
    if (!in_markup && c != u'<') continue;
    in_markup = true;
    unit = u' ';
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == u'"' || c == u'\'') {
      quote = c;
    } else if (c == u'>') {
      in_markup = false;
    }
  }
  return text;
}

}  // namespace quellorn::engine
