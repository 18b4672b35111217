#pragma once

// Hard-wrapped prose (licences, manual pages, mail, changelogs at 72 or 80 columns) breaks its
// sentences at the edge of the page, and every line break would otherwise be a pause in the
// middle of one. JoinWrappedLines finds the line breaks that only wrap a paragraph and turns each
// into blanks of the same length, so that every position in the text stays where it was and the
// events still fall on the text as the engine got it. A break keeps its pause when
//   - either line is blank (a paragraph's end),
//   - the line before ends a sentence or a clause (. ! ? : ; maybe followed by closing marks),
//   - the line after begins a list item (-, *, +, •, "1.", "2)", "a)"),
//   - both lines are rows of a table (a tab, a run of three blanks or two "|" inside the text),
//   - either line is a heading in capitals,
//   - the line after is indented past where the text of the line before begins,
//   - the paragraph is narrower than 40 columns (verse, an address, a column of names),
//   - the paragraph is verse: three lines or more, each beginning with a capital,
//   - or the line before is short: the first word of the line after would have fitted on it in
//     the width of its paragraph (a poem, an address, a list without marks). A line after that
//     begins in lower case continues the one before whatever its length.
// Pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "engine/synthesis/text_segments.h"

namespace quellorn::engine {

// The line breaks that only wrap a paragraph, in text order.
std::vector<TextSpan> WrappingLineBreaks(std::u16string_view text);

// The text with those line breaks as blanks.
std::u16string JoinWrappedLines(std::u16string_view text);

}  // namespace quellorn::engine
