#include "engine/text/html_text.h"

#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace quellorn::engine {
namespace {

struct GumboOutputDeleter {
  void operator()(GumboOutput* output) const {
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
};

bool IsHidden(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
      return true;
    default:
      return false;
  }
}

bool IsBlock(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_P:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_UL:
      return true;
    default:
      return false;
  }
}

// Gumbo builds, and frees, its tree by recursion, and so does Collect: a document that could
// nest deeper than this (counted from its tags, whatever the parser later makes of them) is not
// read as HTML, so that no page can run a thread out of stack.
constexpr int kMaxNesting = 1000;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsVoidElement(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area",   "base",  "br",    "col",   "embed",
                                               "hr",     "img",   "input", "link",  "meta",
                                               "source", "track", "wbr",   "param", "keygen"};
  for (std::string_view element : kVoid) {
    if (name.size() == element.size() &&
        std::equal(name.begin(), name.end(), element.begin(),
                   [](char a, char b) { return (a | 0x20) == b; })) {
      return true;
    }
  }
  return false;
}

bool MayNestTooDeep(std::string_view document) {
  int depth = 0;
  for (std::size_t at = document.find('<'); at != std::string_view::npos;
       at = document.find('<', at + 1)) {
    const bool closing = at + 1 < document.size() && document[at + 1] == '/';
    std::size_t name = at + (closing ? 2 : 1);
    std::size_t end = name;
    while (end < document.size() && IsAsciiLetter(document[end])) ++end;
    if (end == name || IsVoidElement(document.substr(name, end - name))) continue;
    depth += closing ? -1 : 1;
    if (depth > kMaxNesting) return true;
  }
  return false;
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Collects the text as it is met, with at most one blank between words and one line break
// between blocks.
class VisibleText {
 public:
  void Text(const char* text, bool preformatted) {
    for (const char* c = text; *c != '\0'; ++c) {
      if (preformatted && (*c == '\n' || *c == '\r')) {
        if (*c == '\r' && c[1] == '\n') ++c;
        LineBreak();
      } else if (!preformatted && IsHtmlSpace(*c)) {
        space_ = !text_.empty() && text_.back() != '\n';
      } else {
        if (space_) text_ += ' ';
        space_ = false;
        text_ += *c;
      }
    }
  }

  void LineBreak() {
    space_ = false;
    if (!text_.empty() && text_.back() != '\n') text_ += '\n';
  }

  std::string Take() {
    LineBreak();
    return std::move(text_);
  }

 private:
  std::string text_;
  bool space_ = false;
};

void Collect(const GumboNode* node, bool preformatted, VisibleText& text) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE:
      text.Text(node->v.text.text, preformatted);
      return;
    case GUMBO_NODE_DOCUMENT:
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      break;
    default:
      return;
  }
  const GumboVector* children = nullptr;
  if (node->type == GUMBO_NODE_DOCUMENT) {
    children = &node->v.document.children;
  } else {
    const GumboTag tag = node->v.element.tag;
    if (IsHidden(tag) || node->type == GUMBO_NODE_TEMPLATE) return;
    if (tag == GUMBO_TAG_BR) {
      text.LineBreak();
      return;
    }
    preformatted = preformatted || tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_TEXTAREA ||
                   tag == GUMBO_TAG_LISTING;
    children = &node->v.element.children;
  }
  const bool block = node->type != GUMBO_NODE_DOCUMENT && IsBlock(node->v.element.tag);
  if (block) text.LineBreak();
  for (unsigned int i = 0; i < children->length; ++i) {
    Collect(static_cast<const GumboNode*>(children->data[i]), preformatted, text);
  }
  if (block) text.LineBreak();
}

}  // namespace

std::optional<std::string> HtmlVisibleText(std::string_view document) {
  if (MayNestTooDeep(document)) return std::nullopt;
  const std::unique_ptr<GumboOutput, GumboOutputDeleter> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, document.data(), document.size()));
  if (!output) return std::nullopt;
  VisibleText text;
  Collect(output->document, false, text);
  return text.Take();
}

}  // namespace quellorn::engine
