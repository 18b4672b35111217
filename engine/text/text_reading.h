#pragma once

// What the engine makes of a text before it is spoken: an SSML document is spoken as SSML, an
// HTML document as its visible text, and any other text as it is, with the line breaks that only
// wrap a paragraph read as blanks (wrapped_lines.h). A document is told by its beginning, after a
// byte-order mark, blanks, comments, an XML declaration and a document type: "<speak" for SSML,
// a document type of "html" or "<html" in any case for HTML. A text that begins so but cannot be
// parsed is plain text, never refused; a plain text with a "<" in it is spoken as it is.
//
// Telling a document and reading plain text are ours and run in the server; parsing a document
// runs Gumbo or libxml2 on a stranger's bytes and happens in a voice worker (document_reading.h),
// which hands the reading back in the form EncodeTextReading gives it. Pure functions, safe from
// any thread.

#include <string>
#include <string_view>
#include <vector>

#include "engine/text/ssml_document.h"

namespace quellorn::engine {

enum class TextKind { kPlain, kHtml, kSsml };

struct TextReading {
  TextKind kind = TextKind::kPlain;
  // What a synthesizer is given: the plain text with its wrapped lines joined (every position
  // as in the text), the visible text of an HTML document, or the SSML document itself for
  // eSpeak NG's own SSML, with its line breaks as blanks (in XML they are white space, not
  // pauses) and what comes before <speak> as blanks too.
  std::u16string text;
  // The text itself is what the synthesizer is given (`text` is empty): a plain text without
  // wrapped lines is not copied.
  bool as_given = false;
  // An SSML document as Flite's voices speak it.
  std::vector<SsmlSegment> ssml_segments;
};

// What the text's beginning says it is (kPlain for anything that is no document), and where a
// document's first element, or an HTML document's type, begins: after its comments, declaration
// and document type.
struct TextBeginning {
  TextKind kind = TextKind::kPlain;
  std::size_t root = 0;
};
TextBeginning FindTextBeginning(std::u16string_view text);

inline TextKind KindByBeginning(std::u16string_view text) { return FindTextBeginning(text).kind; }

// The reading of a text that is not parsed as a document.
TextReading ReadPlainText(std::u16string_view text);

// What the synthesizer is given of `text`, read as `reading`.
inline std::u16string_view SpokenText(std::u16string_view text, const TextReading& reading) {
  return reading.as_given ? text : std::u16string_view(reading.text);
}

// A reading as a voice worker sends it back, and read again from that.
std::string EncodeTextReading(const TextReading& reading);
// Throws ChannelError (worker_protocol.h) for a payload that makes no sense.
TextReading DecodeTextReading(std::string_view payload);

}  // namespace quellorn::engine
