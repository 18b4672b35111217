#include "common/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellorn {
namespace {

// Each line as its text and its end, e.g. "a|\r\n".
std::vector<std::string> Shown(std::string_view text) {
  std::vector<std::string> shown;
  for (const LineSpan& span : SplitLineSpans(text)) {
    EXPECT_LE(span.begin, span.text_end);
    EXPECT_LE(span.text_end, span.end);
    shown.push_back(std::string(text.substr(span.begin, span.text_end - span.begin)) + "|" +
                    std::string(text.substr(span.text_end, span.end - span.text_end)));
  }
  return shown;
}

TEST(SplitLineSpans, EndsALineAtCrLfALoneCrOrALoneLf) {
  using Lines = std::vector<std::string>;
  const std::vector<std::pair<std::string, Lines>> cases{
      {"", {}},
      {"a", {"a|"}},
      {"a\r\nb", {"a|\r\n", "b|"}},
      {"a\rb\nc", {"a|\r", "b|\n", "c|"}},
      {"a\n\rb", {"a|\n", "|\r", "b|"}},  // LF CR is two ends
      {"\r\n\r\n", {"|\r\n", "|\r\n"}},
      {"a\r\r\n", {"a|\r", "|\r\n"}},
      {"a\r", {"a|\r"}},  // a CR at the very end stands alone
      {std::string("a\0b\n", 4), {std::string("a\0b|\n", 5)}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(Shown(text), lines) << text;
}

}  // namespace
}  // namespace quellorn
