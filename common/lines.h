#pragma once

// Where the lines of a text lie. A line ends at CR LF, at a lone CR or at a lone LF: the rule of
// the settings file and of the texts a request names, so that a file written on any system reads
// the same. A last line without an end counts as a line; an empty text has none. Pure functions,
// safe from any thread.

#include <cstddef>
#include <string_view>
#include <vector>

namespace quellorn {

struct LineSpan {
  std::size_t begin;     // the line's first character
  std::size_t text_end;  // one past its last character, where its end begins
  std::size_t end;       // one past its end, where the next line begins
};

std::vector<LineSpan> SplitLineSpans(std::string_view text);

}  // namespace quellorn
