#include "engine/synthesis/worker/espeak_input.h"

#include <wctype.h>

#include <algorithm>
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

constexpr char32_t kIndicScripts = 0x0900;  // Devanagari, the first of them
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

// The rule, one character after another, for one stretch of text that eSpeak NG reads as a
// whole: a document's text (its tags left out), or an alias.
class WordLimits {
 public:
  explicit WordLimits(const EspeakInput& input) : input_(input) {}

  struct Step {
    bool blank_before = false;  // a blank goes in before the character
    bool as_blank = false;      // the character is given as a blank
  };

  Step Next(char32_t c) {
    Step step;
    CountRun(c, step);
    LimitToken(c, step);
    SeparateDashedWord(c, step);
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
  void CountRun(char32_t c, Step& step) {
    if ((IsWordLetter(c) && IsWordLetter(previous_)) ||
        (IsAsciiDigit(c) && previous_ && IsAsciiDigit(*previous_))) {
      dots_ = 0;
    }
    if (c != U'.') return;
    if (previous_ != U'.') ++dots_;  // a row of dots is one to eSpeak NG
    step.as_blank = dots_ > kDotsInARun;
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
    if (Guarded(c)) Said(U' ', begin, limits, true);
    last_ = c;
    const WordLimits::Step step = limits.Next(c);
    if (step.blank_before) Put(U" ", begin);
    if (step.as_blank) {
      Put(U" ", begin);
    } else {
      Copy(begin, end);
    }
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
    if (!ours && Guarded(c)) Said(U' ', at, limits, true);
    last_ = c;
    const WordLimits::Step step = limits.Next(c);
    if (step.blank_before) Put(U" ", at);
    const char32_t given = step.as_blank ? U' ' : c;
    Put(std::u32string_view(&given, 1), at);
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

}  // namespace

EspeakInput::EspeakInput() : classes_(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {}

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
