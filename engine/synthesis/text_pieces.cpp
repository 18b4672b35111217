#include "engine/synthesis/text_pieces.h"

#include <algorithm>

#include "common/text.h"
#include "engine/text/characters.h"

namespace quellorn::engine {
namespace {

constexpr std::size_t kNone = std::u16string_view::npos;

// The first position from `at` on that is no blank, or `until` if that comes first: a text of
// blank lines is walked once, not from every cut to its end.
std::size_t SkipBlanks(std::u16string_view text, std::size_t at, std::size_t until) {
  until = std::min(until, text.size());
  while (at < until && IsBlank(text[at])) ++at;
  return at;
}

bool IsJoined(std::span<const LineJoin> joins, std::size_t at) {
  const auto after = std::upper_bound(joins.begin(), joins.end(), at,
                                      [](std::size_t position, const LineJoin& join) {
                                        return position < static_cast<std::size_t>(join.span.start);
                                      });
  if (after == joins.begin()) return false;
  const TextSpan& span = std::prev(after)->span;
  return at < static_cast<std::size_t>(span.start) + static_cast<std::size_t>(span.length);
}

// The first line break in [from, until) that is no join, or kNone.
std::size_t FindLineBreak(std::u16string_view text, std::size_t from, std::size_t until,
                          std::span<const LineJoin> joins) {
  for (std::size_t i = from; i < until && i < text.size(); ++i) {
    if (IsLineBreak(text[i]) && !IsJoined(joins, i)) return i;
  }
  return kNone;
}

// The first ".", "!" or "?" in [from, until) that a blank follows, or kNone. Closing marks
// between them ('"Go."') stay with the sentence.
std::size_t FindSentenceEnd(std::u16string_view text, std::size_t from, std::size_t until) {
  for (std::size_t i = from; i < until && i < text.size(); ++i) {
    if (!IsSentenceEnd(text[i])) continue;
    std::size_t after = i + 1;
    while (after < text.size() && IsClosingMark(text[after])) ++after;
    if (after < text.size() && IsBlank(text[after])) return after;
  }
  return kNone;
}

// The first blank in [from, until) that is no join, or kNone: a joined line break may stand
// inside a word.
std::size_t FindBlank(std::u16string_view text, std::size_t from, std::size_t until,
                      std::span<const LineJoin> joins) {
  for (std::size_t i = from; i < until && i < text.size(); ++i) {
    if (IsBlank(text[i]) && !IsJoined(joins, i)) return i;
  }
  return kNone;
}

// `at`, or the first place after it that is neither inside a character of two UTF-16 units nor
// inside a join.
std::size_t CharacterBoundary(std::u16string_view text, std::size_t at,
                              std::span<const LineJoin> joins) {
  while (at < text.size() && (IsLowSurrogate(text[at]) || IsJoined(joins, at))) ++at;
  return at;
}

// Where the piece that reaches `from` ends: at the first line break within another
// `target_units`, or failing one at the first sentence end within kSentenceReachUnits (or the
// target, if longer). Where the text goes on past that reach, failing both, at the first blank
// there, or in a run of that length without any, at `from` itself; otherwise kNone, and the
// rest of the text is the last piece.
std::size_t FindCut(std::u16string_view text, std::size_t from, std::size_t target_units,
                    std::span<const LineJoin> joins) {
  const std::size_t until = from + std::max(target_units, kSentenceReachUnits);
  std::size_t cut = FindLineBreak(text, from, from + target_units, joins);
  if (cut == kNone) cut = FindSentenceEnd(text, from, until);
  if (cut != kNone || until >= text.size()) return cut;
  cut = FindBlank(text, from, until, joins);
  return cut != kNone ? cut : CharacterBoundary(text, from, joins);
}

}  // namespace

std::size_t LookaheadEnd(std::u16string_view text, std::size_t at,
                         std::span<const LineJoin> joins) {
  std::size_t until = std::min(text.size(), at + kLookaheadUnits);
  std::u16string_view near = text.substr(0, until);
  std::size_t end =
      std::min(FindLineBreak(near, at, until, joins), FindSentenceEnd(near, at, until));
  return end == kNone ? until : end;
}

std::span<const LineJoin> JoinsWithin(std::span<const LineJoin> joins, std::size_t from,
                                      std::size_t until) {
  auto ends_before = [](const LineJoin& join, std::size_t position) {
    return static_cast<std::size_t>(join.span.start) + static_cast<std::size_t>(join.span.length) <=
           position;
  };
  auto starts_before = [](const LineJoin& join, std::size_t position) {
    return static_cast<std::size_t>(join.span.start) < position;
  };
  const auto first = std::lower_bound(joins.begin(), joins.end(), from, ends_before);
  const auto last = std::lower_bound(first, joins.end(), until, starts_before);
  return {first, last};
}

std::vector<TextSpan> CutIntoPieces(std::u16string_view text, std::size_t target_units,
                                    std::span<const LineJoin> joins) {
  std::vector<TextSpan> pieces;
  std::size_t start = 0;
  while (target_units > 0 && text.size() - start > target_units) {
    std::size_t cut = FindCut(text, start + target_units, target_units, joins);
    if (cut == kNone) break;
    // A long run of blanks is cut as well, so that a text of blank lines travels in pieces of
    // the same size as a text of words.
    cut = SkipBlanks(text, cut, cut + std::max(target_units, kLookaheadUnits));
    if (cut >= text.size()) break;
    pieces.push_back({static_cast<std::int32_t>(start), static_cast<std::int32_t>(cut - start)});
    start = cut;
  }
  pieces.push_back(
      {static_cast<std::int32_t>(start), static_cast<std::int32_t>(text.size() - start)});
  return pieces;
}

}  // namespace quellorn::engine
