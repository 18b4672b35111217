#pragma once

// What eSpeak NG is given of a text, so that no text can crash it. eSpeak NG 1.51 copies two
// things into fixed buffers on its stack without checking their size:
//  - a run of initials ("U.S.A.", "a.a. a.a.", also "a.,a.," or "a.<b/>a." and with soft
//    hyphens between), spelt into 80 bytes by CheckDottedAbbrev, and copied with the token after
//    its last dot into 160 bytes by LookupDictList;
//  - that token after the dot, whatever its length ("a." and 200 letters).
// Past some 80 letters either smashes the stack and ends the worker. So, in the characters
// eSpeak NG really reads (an SSML document's text after its entities, its aliases where they
// stand; tags are transparent):
//  - past the 16th dot of a run, a dot becomes a blank, which eSpeak NG reads as the same
//    initials one by one; a run goes on until a word of two letters or a number of two digits;
//  - a token after a dot is cut by a blank every 64 bytes.
// And a word right after punctuation and a hyphen (",-" or "'-" and Devanagari), or a word of
// an Indic script right after punctuation or a digit, is set apart by a blank, since those crash
// it too (or have it read memory it has freed). So is a word of two scripts where the script
// changes; a number is cut by two blanks every 32 digits (11 for the voices that break a number
// after every digit); format characters without a sound are given as the blanks eSpeak NG reads
// them as; and of exactly two dots after a word or a symbol the second is a blank. In the voices
// whose language's rules have no default group (Irish, Hindi, Japanese, Armenian, Oromo and 24
// more), eSpeak NG reads a symbol that begins a word with no rule of its own with a match it
// never set, and writes through its stale pointer: there a symbol that the language's list names
// ("%" in Oromo, the emoji in Irish) is set apart by blanks, which has the list say it, and one it
// does not name is a blank, as is a joiner that joins no letters, and a dot that begins a number
// is followed by a blank.
// None of it changes ordinary text ("U.S.A.", "e.g.", "J. R. R. Tolkien", long words, numbers
// of up to 32 digits). For SSML, every <break> is also given as a time of ours (ssml_breaks.h),
// which bounds the silence eSpeak NG makes of a document. Every character eSpeak NG is given keeps
// the position in the text of the one it stands for, so the events still fall on the text.
//
// Made once in a voice worker before its sandbox (it loads the C.UTF-8 character classes, which
// eSpeak NG's own letter test follows); used from one thread at a time.

#include <locale.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/synthesis/lexicon.h"
#include "engine/synthesis/worker_protocol.h"
#include "engine/text/characters.h"
#include "engine/text/text_span.h"

namespace quellorn::engine {

// An SSML <mark> of the document. eSpeak NG is given it as <mark name="N"/>, N its place in
// `EspeakText::marks`: eSpeak NG leaves entities in a name undecoded, keeps 79 bytes of it, and
// reads a tag of more than 500 characters as text.
struct EspeakMark {
  std::string name;  // as the document means it, entities decoded (UTF-8)
  TextSpan element;  // the element in the document, in UTF-16 units
};

// What eSpeak NG is given, whether it holds phonemes of ours in [[ ]], which eSpeak NG reads as
// phonemes only when asked to (espeakPHONEMES), and an SSML document's marks in order.
struct EspeakText {
  WideText wide;
  bool phonemes = false;
  std::vector<EspeakMark> marks;
};

class EspeakInput {
 public:
  EspeakInput();
  EspeakInput(const EspeakInput&) = delete;
  EspeakInput& operator=(const EspeakInput&) = delete;
  ~EspeakInput();

  // The voice that the texts are for, by its identifier ("sit/yue"): its language may read
  // numbers in a way of its own.
  void ForVoice(std::string_view identifier);
  int DigitsInANumber() const { return digits_in_a_number_; }

  // A symbol (of ASCII, Latin-1's, the arrows, mathematical and other symbols, the emoji), and
  // whether the voice's language names it; only in the voices that need the rule.
  enum class SymbolKind { kNone, kNamed, kUnnamed };
  SymbolKind KindOfSymbol(char32_t c) const;
  bool SymbolsApart() const { return symbols_apart_; }

  // `text` as eSpeak NG may read it, read as `markup`.
  WideText SafeFor(const WideText& text, TextMarkup markup) const {
    return Prepare(text, markup, {}).wide;
  }

  // The same with the words that `matches` name (in text order, not overlapping; UTF-16 spans of
  // the text) said as their lexicon says, and in an SSML document every <phoneme> with an IPA
  // or X-SAMPA "ph" that eSpeak NG's phonemes can say said so instead of its content. What goes
  // in a word's place goes through the same rules as the text, and every character of it keeps
  // the position of the word's beginning. With phonemes given, a "[[" of the text itself is
  // given as "[ [", so that only ours are read as phonemes.
  EspeakText Prepare(const WideText& text, TextMarkup markup,
                     std::span<const LexiconMatch> matches) const;

  // An SSML document with its markup (tags, comments, declarations) blanked out, length for
  // length, so that a lexicon matches only the words of its text, where they stand.
  static std::u16string DocumentText(std::u16string_view document);

  // eSpeak NG's own classes of characters, as far as the rules need them.
  bool IsWordLetter(char32_t c) const;
  bool IsAlphanumeric(char32_t c) const;

  // The script a letter is written in (its Unicode blocks, one number for every script that
  // eSpeak NG switches language for), or kNoScript for anything but a letter.
  static constexpr int kNoScript = -1;
  int ScriptOf(char32_t c) const;
  // A decimal digit of any script.
  static bool IsDigit(char32_t c);
  // A character that takes no room of its own between two letters: a format character, a
  // variation selector or a combining mark of no script.
  static bool IsMarkOrFormat(char32_t c);

 private:
  locale_t classes_;
  int digits_in_a_number_;
  // For a voice whose language's rules have no default group: the symbols its list names,
  // besides the emoji if it names them.
  bool symbols_apart_ = false;
  std::u32string_view named_symbols_;
  bool names_emoji_ = false;
};

}  // namespace quellorn::engine
