#include "engine/synthesis/text_pieces.h"

#include <algorithm>

namespace quellorn::engine {
namespace {

constexpr std::size_t kNone = std::u16string_view::npos;

std::size_t SkipBlanks(std::u16string_view text, std::size_t at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  return at;
}

// The first line break in [from, until), or kNone.
std::size_t FindLineBreak(std::u16string_view text, std::size_t from, std::size_t until) {
  for (std::size_t i = from; i < until && i < text.size(); ++i) {
    if (IsLineBreak(text[i])) return i;
  }
  return kNone;
}

// The first ".", "!" or "?" from `from` on that a blank follows, or kNone. Closing marks
// between them ('"Go."') stay with the sentence.
std::size_t FindSentenceEnd(std::u16string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (!IsSentenceEnd(text[i])) continue;
    std::size_t after = i + 1;
    while (after < text.size() && IsClosingMark(text[after])) ++after;
    if (after < text.size() && IsBlank(text[after])) return after;
  }
  return kNone;
}

}  // namespace

std::size_t LookaheadEnd(std::u16string_view text, std::size_t at) {
  std::size_t until = std::min(text.size(), at + kLookaheadUnits);
  std::u16string_view near = text.substr(0, until);
  std::size_t end = std::min(FindLineBreak(near, at, until), FindSentenceEnd(near, at));
  return end == kNone ? until : end;
}

std::vector<TextSpan> CutIntoPieces(std::u16string_view text, std::size_t target_units) {
  std::vector<TextSpan> pieces;
  std::size_t start = 0;
  while (target_units > 0 && text.size() - start > target_units) {
    std::size_t from = start + target_units;
    std::size_t cut = FindLineBreak(text, from, from + target_units);
    if (cut == kNone) cut = FindSentenceEnd(text, from);
    if (cut == kNone) break;
    // A long run of blanks is cut as well, so that a text of blank lines travels in pieces of
    // the same size as a text of words.
    cut = std::min(SkipBlanks(text, cut), cut + std::max(target_units, kLookaheadUnits));
    if (cut >= text.size()) break;
    pieces.push_back({static_cast<std::int32_t>(start), static_cast<std::int32_t>(cut - start)});
    start = cut;
  }
  pieces.push_back(
      {static_cast<std::int32_t>(start), static_cast<std::int32_t>(text.size() - start)});
  return pieces;
}

}  // namespace quellorn::engine
