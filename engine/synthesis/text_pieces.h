#pragma once

// Where a long text is cut so that several voice workers can speak it at once. A cut falls where
// the text pauses anyway, at the end of a paragraph or a sentence, so the pieces spoken one after
// another sound as the whole text spoken at once; a text that pauses nowhere is cut between its
// words, and a run without a blank between its characters, so that no text is spoken on one
// worker alone for its whole length. Safe to use from several threads.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "engine/text/text_span.h"

namespace quellorn::engine {

// How far on a piece's end waits for a sentence to end: an ordinary sentence is never cut (a
// slow voice's pieces are about a sentence long, and it speaks sentence by sentence), a text
// without sentence ends still is.
inline constexpr std::size_t kSentenceReachUnits = 1500;

// The pieces of `text`, in order, together covering it whole: each at least `target_units` long
// where the text allows, and ending at the first line break after that within another
// `target_units`, or failing one at the first sentence end within kSentenceReachUnits (or
// `target_units`, if longer), or failing that at the first blank there; a run of that length
// without any is cut where the piece reaches `target_units` (never inside a character). A piece
// takes the blanks after its cut, so the next one begins with a word, unless they run longer
// than `target_units` and kLookaheadUnits. A line break inside one of `joins` (in text order)
// is a blank, and never a cut.
std::vector<TextSpan> CutIntoPieces(std::u16string_view text, std::size_t target_units,
                                    std::span<const LineJoin> joins = {});

// Where the context that a synthesizer needs after a piece ending at `at` ends: the next
// sentence or line, at most kLookaheadUnits on. A piece is spoken with it and cut off before its
// first word, so that the piece ends as it would in the whole text.
inline constexpr std::size_t kLookaheadUnits = 200;
std::size_t LookaheadEnd(std::u16string_view text, std::size_t at,
                         std::span<const LineJoin> joins = {});

// The joins that lie in [from, until), in text order.
std::span<const LineJoin> JoinsWithin(std::span<const LineJoin> joins, std::size_t from,
                                      std::size_t until);

}  // namespace quellorn::engine
