#include "common/lines.h"

namespace quellorn {

std::vector<LineSpan> SplitLineSpans(std::string_view text) {
  std::vector<LineSpan> lines;
  ForEachLineSpan(text, [&](const LineSpan& span) { lines.push_back(span); });
  return lines;
}

}  // namespace quellorn
