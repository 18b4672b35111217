#pragma once

// The visible text of an HTML document, as a reader of the page would have it read: no tags, no
// scripts, styles, templates or head, character references decoded, the alternative text of
// images left out (it describes a picture to someone who cannot see it, and is rarely written
// for listening). Each block element (paragraph, heading, list item, table cell, <br>) ends a
// line, which the engine speaks with a pause; inside a block, white space is one blank, as a
// browser shows it, except in <pre>. Gumbo parses it: an HTML5 parser that takes any page the
// way a browser does, so no document is refused. Pure function, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace quellorn::engine {

// `document` and the result are UTF-8. Nothing for a document nested too deep to walk safely.
std::optional<std::string> HtmlVisibleText(std::string_view document);

}  // namespace quellorn::engine
