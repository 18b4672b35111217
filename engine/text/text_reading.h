#pragma once

// What the engine makes of a text before it is spoken: an SSML document is spoken as SSML, an
// HTML document as its visible text, and any other text as it is, with the line breaks that only
// wrap a paragraph read as blanks (wrapped_lines.h). A document is told by its beginning (after
// a byte-order mark and blanks): "<speak" (after an optional XML declaration) for SSML,
// "<!DOCTYPE html" or "<html" in any case for HTML. A text that begins so but cannot be parsed
// is plain text, never refused; a plain text with a "<" in it is spoken as it is. Pure
// functions, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "engine/text/ssml_document.h"

namespace quellorn::engine {

enum class TextKind { kPlain, kHtml, kSsml };

struct TextReading {
  TextKind kind = TextKind::kPlain;
  // What a synthesizer is given: the plain text with its wrapped lines joined (every position
  // as in the text), the visible text of an HTML document, or the SSML document itself with its
  // line breaks as blanks (in XML they are white space, not pauses) for eSpeak NG's own SSML.
  std::u16string text;
  // The text itself is what the synthesizer is given (`text` is empty): a plain text without
  // wrapped lines is not copied.
  bool as_given = false;
  // An SSML document as Flite's voices speak it.
  std::vector<SsmlSegment> ssml_segments;
};

TextReading ReadText(std::u16string_view text);

// What the synthesizer is given of `text`, read as `reading`.
inline std::u16string_view SpokenText(std::u16string_view text, const TextReading& reading) {
  return reading.as_given ? text : std::u16string_view(reading.text);
}

}  // namespace quellorn::engine
