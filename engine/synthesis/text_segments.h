#pragma once

// Where the sentences and words of a text lie, in UTF-16 units of the text as the engine got it
// (the positions its events report), and the forms of the text the synthesizers take. Safe to use
// from several threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quellorn::engine {

struct TextSpan {
  std::int32_t start = 0;
  std::int32_t length = 0;

  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// A stretch of the text that is to be read as `fill` characters: a line break that only wraps a
// paragraph (wrapped_lines.h). The text itself is not changed: a synthesizer is given it with its
// joins, and applies them to its own copy.
struct LineJoin {
  TextSpan span;
  char16_t fill = u' ';
};

struct Sentence {
  TextSpan span;
  std::vector<TextSpan> words;
};

bool IsLineBreak(char16_t unit);
bool IsSentenceEnd(char16_t unit);  // ".", "!" or "?"
// Closing marks that may stand after a sentence's full stop: 'He said "Go."'
bool IsClosingMark(char16_t unit);
bool IsBlank(char16_t unit);
// XML's white space: blank, tab, CR and LF, in a document's bytes or characters alike.
constexpr bool IsXmlSpace(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r';
}

// Splits text into sentences at ".", "!" or "?" followed by a blank, and at every line break,
// since a line break is a pause. A word is a run of non-blank characters without the punctuation
// around it; a sentence spans its first run to its last, punctuation included.
std::vector<Sentence> SplitSentences(std::u16string_view text);

// The text as UTF-32 for eSpeak NG, with where each of its characters starts in the UTF-16
// text; utf16_offsets has one more entry, the text's length, so a span of characters maps to
// a span of units. A lone surrogate becomes U+FFFD.
struct WideText {
  std::u32string text;
  std::vector<std::int32_t> utf16_offsets;
};
WideText ToWideText(std::u16string_view text);

}  // namespace quellorn::engine
