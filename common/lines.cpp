#include "common/lines.h"

#include <algorithm>

namespace quellorn {

std::vector<LineSpan> SplitLineSpans(std::string_view text) {
  std::vector<LineSpan> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t text_end = std::min(text.find_first_of("\r\n", begin), text.size());
    std::size_t end = text_end;
    if (end < text.size()) {
      const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
      end += crlf ? 2 : 1;
    }
    lines.push_back({begin, text_end, end});
    begin = end;
  }
  return lines;
}

}  // namespace quellorn
