#pragma once

// Reading a text that begins as a document (text_reading.h): HTML through Gumbo, SSML through
// libxml2. These parsers take a stranger's bytes, and a page can be made to cost them far more
// memory and time than its size, so the server never calls this: a voice worker does, in its
// sandbox, and sends the reading back. Pure functions, safe from any thread.

#include <string_view>

#include "engine/text/text_reading.h"

namespace quellorn::engine {

// The reading of a document whose beginning says it is one; plain text when it cannot be parsed.
TextReading ReadDocument(std::u16string_view text);

// ReadDocument for a document, ReadPlainText for anything else: the whole reading in one place,
// for the worker and for tools.
TextReading ReadText(std::u16string_view text);

}  // namespace quellorn::engine
