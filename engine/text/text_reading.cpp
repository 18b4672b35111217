#include "engine/text/text_reading.h"

#include <algorithm>
#include <optional>

#include "common/text.h"
#include "engine/synthesis/text_segments.h"
#include "engine/text/html_text.h"
#include "engine/text/wrapped_lines.h"

namespace quellorn::engine {
namespace {

constexpr char16_t kByteOrderMark = 0xFEFF;

std::u16string_view Beginning(std::u16string_view text) {
  while (!text.empty() && (text.front() == kByteOrderMark || IsBlank(text.front()))) {
    text.remove_prefix(1);
  }
  return text;
}

bool StartsWithAsciiIgnoringCase(std::u16string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char16_t unit = text[i];
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    if (unit != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

bool BeginsAsHtml(std::u16string_view text) {
  text = Beginning(text);
  if (StartsWithAsciiIgnoringCase(text, "<!doctype html")) return true;
  if (!StartsWithAsciiIgnoringCase(text, "<html")) return false;
  return text.size() == 5 || text[5] == u'>' || IsBlank(text[5]);
}

std::u16string LineBreaksAsBlanks(std::u16string_view text) {
  std::u16string blank(text);
  std::replace_if(blank.begin(), blank.end(), IsLineBreak, u' ');
  return blank;
}

}  // namespace

TextReading ReadText(std::u16string_view text) {
  TextReading reading;
  const std::u16string_view beginning = Beginning(text);
  if (beginning.starts_with(u"<")) {
    // An XML declaration is allowed only at the very start: the parsers get the document from
    // its first tag on.
    const std::string document = FromUtf16(beginning);
    if (BeginsAsSsml(document)) {
      std::optional<std::vector<SsmlSegment>> segments = ReadSsml(document);
      if (segments) {
        reading.kind = TextKind::kSsml;
        reading.text = LineBreaksAsBlanks(text);
        reading.ssml_segments = std::move(*segments);
        return reading;
      }
    } else if (BeginsAsHtml(beginning)) {
      std::optional<std::string> visible = HtmlVisibleText(document);
      if (visible) {
        reading.kind = TextKind::kHtml;
        reading.text = ToUtf16(*visible);
        return reading;
      }
    }
  }
  const std::vector<LineJoin> joins = WrappingLineBreaks(text);
  if (joins.empty()) {
    reading.as_given = true;
    return reading;
  }
  reading.text = std::u16string(text);
  ApplyLineJoins(joins, reading.text);
  return reading;
}

}  // namespace quellorn::engine
