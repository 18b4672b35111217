/*
 * Sorts single UTF-16 units into classes and, with those tests, walks a text once to find its
 * sentences and words; a second walk turns the text into UTF-32. Both walks report positions in
 * units of the text passed in, so their results can be laid over it directly. No state is kept
 * between calls.
 */
#include "engine/synthesis/text_segments.h"

#include "common/text.h"

namespace quellorn::engine {
namespace {

// Letters and digits of every script count as word characters: only ASCII punctuation and the
// common typographic marks are peeled off a word's ends.
bool IsWordCharacter(char16_t unit) {
  if (unit < 0x80) {
    return (unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'z') ||
           (unit >= u'A' && unit <= u'Z');
  }
  // Surrogate halves fall to the default, so a run made of one emoji counts as a word.
  switch (unit) {
    case u'\u00AB':
    case u'\u00BB':
    case u'\u2018':
    case u'\u2019':
    case u'\u201C':
    case u'\u201D':
    case u'\u2013':
    case u'\u2014':
    case u'\u2026':
    case u'\u00BF':
    case u'\u00A1':
      return false;
    default:
      return true;
  }
}

}  // namespace

bool IsSentenceEnd(char16_t unit) { return unit == u'.' || unit == u'!' || unit == u'?'; }

bool IsClosingMark(char16_t unit) {
  return unit == u'"' || unit == u'\'' || unit == u')' || unit == u']' || unit == u'}' ||
         unit == u'\u201D' || unit == u'\u2019' || unit == u'\u00BB';
}

bool IsLineBreak(char16_t unit) {
  return unit == u'\n' || unit == u'\r' || unit == u'\u2028' || unit == u'\u2029' ||
         unit == u'\v' || unit == u'\f';
}

bool IsBlank(char16_t unit) {
  return unit == u' ' || unit == u'\t' || unit == u'\u00A0' || unit == u'\u3000' ||
         (unit >= u'\u2000' && unit <= u'\u200A') || unit == u'\0' || IsLineBreak(unit);
}

std::vector<Sentence> SplitSentences(std::u16string_view text) {
  std::vector<Sentence> sentences;
  Sentence current;
  bool open = false;
  const auto size = static_cast<std::int32_t>(text.size());
  // Does nothing while no sentence is open, so blank lines in a row add no empty sentences.
  auto close = [&] {
    if (open) sentences.push_back(std::move(current));
    current = Sentence{};
    open = false;
  };

  std::int32_t i = 0;
  while (i < size) {
    if (IsBlank(text[i])) {
      if (IsLineBreak(text[i])) close();
      ++i;
      continue;
    }
    std::int32_t run_start = i;
    while (i < size && !IsBlank(text[i])) ++i;
    std::int32_t run_end = i;

    if (!open) {
      current.span.start = run_start;
      open = true;
    }
    // Set again at each run, so blanks after the last run stay outside the span.
    current.span.length = run_end - current.span.start;

    std::int32_t word_start = run_start;
    std::int32_t word_end = run_end;
    while (word_start < word_end && !IsWordCharacter(text[word_start])) ++word_start;
    while (word_end > word_start && !IsWordCharacter(text[word_end - 1])) --word_end;
    // A run of punctuation alone, such as "--", lengthens the sentence but adds no word.
    if (word_end > word_start) current.words.push_back({word_start, word_end - word_start});

    // The run '"Go."' at 0 has its last unit at 4; stepping over the quote gives 3, the full stop,
    // and the sentence closes. In "3.5" the last unit is a digit, so the inner dot ends nothing.
    std::int32_t last = run_end - 1;
    while (last > run_start && IsClosingMark(text[last])) --last;
    if (IsSentenceEnd(text[last])) close();
  }
  close();
  return sentences;
}

WideText ToWideText(std::u16string_view text) {
  WideText wide;
  wide.text.reserve(text.size());
  wide.utf16_offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // One entry per character, taken before a pair's second half is skipped: "a", a pair and "b"
    // give 0, 1, 3, and the end adds 4.
    wide.utf16_offsets.push_back(static_cast<std::int32_t>(i));
    char16_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      wide.text.push_back(CombineSurrogates(unit, text[i + 1]));
      ++i;
    } else if (IsSurrogate(unit)) {
      wide.text.push_back(0xFFFD);
    } else {
      wide.text.push_back(unit);
    }
  }
  wide.utf16_offsets.push_back(static_cast<std::int32_t>(text.size()));
  return wide;
}

}  // namespace quellorn::engine
