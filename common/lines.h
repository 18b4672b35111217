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

// Calls `visit(span)` for each line in order, holding nothing: a text of a million empty lines
// costs no more to walk than one long line.
template <class Visit>
void ForEachLineSpan(std::string_view text, Visit&& visit) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t text_end = text.find_first_of("\r\n", begin);
    if (text_end == std::string_view::npos) text_end = text.size();
    std::size_t end = text_end;
    if (end < text.size()) {
      const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
      end += crlf ? 2 : 1;
    }
    visit(LineSpan{begin, text_end, end});
    begin = end;
  }
}

}  // namespace quellorn
