#pragma once

// The visible text of an HTML document, as a reader of the page would have it read: no tags, no
// scripts, styles, templates or head, character references decoded, the alternative text of
// images left out (it describes a picture to someone who cannot see it, and is rarely written
// for listening). Each block element (paragraph, heading, list item, table cell, <br>) ends a
// line, which the engine speaks with a pause; inside a block, white space is one blank, as a
// browser shows it, except in <pre>. Gumbo parses it: an HTML5 parser that takes any page the
// way a browser does, so no document is refused. Text nested deeper than a thousand elements is
// left out. Pure function, safe from any thread; but a page whose parse needs more than
// kParserMemory ends the process (with kParserMemoryExhausted), so it runs in a voice worker.

#include <cstddef>
#include <string>
#include <string_view>

namespace quellorn::engine {

// What Gumbo may take for one page: an ordinary page takes some 20 times its size, so the
// largest text file the server reads (16 MiB) fits.
inline constexpr std::size_t kParserMemory = std::size_t{768} << 20;

// `document` and the result are UTF-8.
std::string HtmlVisibleText(std::string_view document);

}  // namespace quellorn::engine
