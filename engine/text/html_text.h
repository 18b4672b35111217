#pragma once

// The visible text of an HTML document, as a reader of the page would have it read: no tags, no
// scripts, styles, templates or head, character references decoded, the alternative text of
// images left out (it describes a picture to someone who cannot see it, and is rarely written
// for listening). Each block element (paragraph, heading, list item, table cell, <br>) ends a
// line, which the engine speaks with a pause; inside a block, white space is one blank, as a
// browser shows it, except in <pre>. Gumbo parses it: an HTML5 parser that takes any page the
// way a browser does, so no document is refused. Text nested deeper than a thousand elements is
// left out. Pure function, safe from any thread; but a page whose parse needs more than
// kParserMemory or kParserCpuTime ends the process (with kParserMemoryExhausted or
// kParserTimeExhausted, worker_protocol.h), so it runs in a voice worker.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quellorn::engine {

// What Gumbo may take for one page. An ordinary page (paragraphs, headings, links) takes some 12
// times its size, so the largest text file the server reads (16 MiB) fits with room to spare; a
// page of nothing but tags takes some 90 times its size and fits up to about 6 MiB.
inline constexpr std::size_t kParserMemory = std::size_t{640} << 20;

// The processor time Gumbo may take for one page. An ordinary page of 16 MiB takes under 2 s.
inline constexpr std::chrono::seconds kParserCpuTime{10};

// `document` and the result are UTF-8.
std::string HtmlVisibleText(std::string_view document);

}  // namespace quellorn::engine
