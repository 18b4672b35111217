#include "engine/text/html_text.h"

#include <gumbo.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/synthesis/worker_protocol.h"

namespace quellorn::engine {
namespace {

// How deep the walk goes into a page's elements: text nested deeper than this is not read.
constexpr std::size_t kMaxNesting = 1000;

// Every block Gumbo takes, on a list of its own, so that a whole tree goes at once and a page
// can take no more than the budget. Gumbo cannot go on without a block it asked for, and its
// callback may not throw: a page past the budget ends the process with kParserMemoryExhausted,
// which is why it runs in a voice worker and never in the server.
class ParserMemory {
 public:
  explicit ParserMemory(std::size_t budget) : budget_(budget) {}
  ParserMemory(const ParserMemory&) = delete;
  ParserMemory& operator=(const ParserMemory&) = delete;
  ~ParserMemory() {
    while (blocks_.next != &blocks_) Unlink(blocks_.next);
  }

  static void* Allocate(void* self, std::size_t size) {
    return static_cast<ParserMemory*>(self)->Take(size);
  }
  static void Free(void* self, void* block) {
    if (block != nullptr) static_cast<ParserMemory*>(self)->Unlink(static_cast<Block*>(block) - 1);
  }

 private:
  struct alignas(std::max_align_t) Block {
    Block* previous;
    Block* next;
    std::size_t size;
  };

  void* Take(std::size_t size) {
    auto* block = size <= budget_ - in_use_ && size < budget_
                      ? static_cast<Block*>(std::malloc(sizeof(Block) + size))
                      : nullptr;
    if (block == nullptr) {
      static constexpr char kMessage[] = "quellorn-voice: the page needs more memory than it may have\n";
      (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
      std::_Exit(kParserMemoryExhausted);
    }
    in_use_ += size;
    *block = {&blocks_, blocks_.next, size};
    blocks_.next->previous = block;
    blocks_.next = block;
    return block + 1;
  }

  void Unlink(Block* block) {
    block->previous->next = block->next;
    block->next->previous = block->previous;
    in_use_ -= block->size;
    std::free(block);
  }

  const std::size_t budget_;
  std::size_t in_use_ = 0;
  Block blocks_{&blocks_, &blocks_, 0};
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

// The elements a node holds, or nothing for one whose content is not read (text, comments, hidden
// elements) or that stands for a line break.
const GumboVector* ReadChildren(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (node->type != GUMBO_NODE_ELEMENT || IsHidden(node->v.element.tag)) return nullptr;
  return &node->v.element.children;
}

bool IsPreformatted(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT) return false;
  const GumboTag tag = node->v.element.tag;
  return tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_TEXTAREA || tag == GUMBO_TAG_LISTING;
}

bool EndsALine(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT && IsBlock(node->v.element.tag);
}

// Walks the tree in document order with a stack of its own, never deeper than kMaxNesting: the
// parser nests a page as deep as its tags say, and the walk keeps no thread's stack to run out.
void Collect(const GumboNode* document, VisibleText& text) {
  struct Level {
    const GumboNode* node;
    const GumboVector* children;
    unsigned int next = 0;
    bool preformatted = false;
  };
  std::vector<Level> levels;
  levels.push_back({document, ReadChildren(document)});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.children->length) {
      if (EndsALine(level.node)) text.LineBreak();
      levels.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(level.children->data[level.next++]);
    const bool preformatted = level.preformatted || IsPreformatted(child);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        text.Text(child->v.text.text, level.preformatted);
        continue;
      case GUMBO_NODE_ELEMENT:
        if (child->v.element.tag == GUMBO_TAG_BR) {
          text.LineBreak();
          continue;
        }
        break;
      default:
        continue;
    }
    const GumboVector* children = ReadChildren(child);
    if (children == nullptr || levels.size() > kMaxNesting) continue;
    if (EndsALine(child)) text.LineBreak();
    levels.push_back({child, children, 0, preformatted});
  }
}

}  // namespace

std::string HtmlVisibleText(std::string_view document) {
  ParserMemory memory(kParserMemory);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = ParserMemory::Allocate;
  options.deallocator = ParserMemory::Free;
  options.userdata = &memory;
  // Gumbo keeps, with every parse error, a copy of the elements open at it: hundreds of bytes
  // for each byte of a page of stray tags deep inside others. Nothing here reads the errors.
  options.max_errors = 0;
  // The tree goes with `memory`, all at once: Gumbo's own freeing recurses once for every level
  // of nesting.
  const GumboOutput* output = gumbo_parse_with_options(&options, document.data(), document.size());
  VisibleText text;
  if (output != nullptr) Collect(output->document, text);
  return text.Take();
}

}  // namespace quellorn::engine
