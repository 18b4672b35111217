#include "engine/text/html_text.h"

#include <gumbo.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine/synthesis/worker_protocol.h"

namespace quellorn::engine {
namespace {

// How deep the walk goes into a page's elements: text nested deeper than this is not read.
constexpr std::size_t kMaxNesting = 1000;

// Every block Gumbo takes, on a list of its own, so that a whole tree goes at once and a page
// can take no more than its budget of memory and time. HTML's rules are quadratic for some pages
// (every <div> looks down the whole stack of open elements for a <p> to close), and Gumbo asks
// for a block for every element, so the time is looked at there. Gumbo cannot go on without a
// block it asked for, and its callback may not throw: a page past either budget ends the
// process, which is why it runs in a voice worker and never in the server.
class ParserBudget {
 public:
  ParserBudget(std::size_t memory, std::chrono::nanoseconds cpu_time)
      : memory_(memory), cpu_deadline_(CpuTime() + cpu_time) {}
  ParserBudget(const ParserBudget&) = delete;
  ParserBudget& operator=(const ParserBudget&) = delete;
  ~ParserBudget() {
    while (blocks_.next != &blocks_) Unlink(blocks_.next);
  }

  static void* Allocate(void* self, std::size_t size) {
    return static_cast<ParserBudget*>(self)->Take(size);
  }
  static void Free(void* self, void* block) {
    if (block != nullptr) static_cast<ParserBudget*>(self)->Unlink(static_cast<Block*>(block) - 1);
  }

 private:
  struct alignas(std::max_align_t) Block {
    Block* previous;
    Block* next;
    std::size_t cost;
  };

  static std::chrono::nanoseconds CpuTime() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }

  [[noreturn]] static void Exhausted(std::string_view what, int status) {
    const std::string message =
        "quellorn-voice: the page needs more " + std::string(what) + " to read than it may have\n";
    (void)!::write(STDERR_FILENO, message.data(), message.size());
    std::_Exit(status);
  }

  void* Take(std::size_t size) {
    // The clock is read now and then: a block takes some 50 ns, a reading of the clock 300.
    if (++taken_ % 1024 == 0 && CpuTime() > cpu_deadline_) {
      Exhausted("time", kParserTimeExhausted);
    }
    // A block costs its header too, and Gumbo's are mostly small.
    const std::size_t cost = sizeof(Block) + size;
    auto* block = cost >= size && cost <= memory_ - in_use_ ? static_cast<Block*>(std::malloc(cost))
                                                            : nullptr;
    if (block == nullptr) Exhausted("memory", kParserMemoryExhausted);
    in_use_ += cost;
    *block = {&blocks_, blocks_.next, cost};
    blocks_.next->previous = block;
    blocks_.next = block;
    return block + 1;
  }

  void Unlink(Block* block) {
    block->previous->next = block->next;
    block->next->previous = block->previous;
    in_use_ -= block->cost;
    std::free(block);
  }

  const std::size_t memory_;
  const std::chrono::nanoseconds cpu_deadline_;
  std::size_t in_use_ = 0;
  std::size_t taken_ = 0;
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
  ParserBudget budget(kParserMemory, kParserCpuTime);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = ParserBudget::Allocate;
  options.deallocator = ParserBudget::Free;
  options.userdata = &budget;
  // Gumbo keeps, with every parse error, a copy of the elements open at it: hundreds of bytes
  // for each byte of a page of stray tags deep inside others. Nothing here reads the errors.
  options.max_errors = 0;
  // The tree goes with `budget`, all at once: Gumbo's own freeing recurses once for every level
  // of nesting.
  const GumboOutput* output = gumbo_parse_with_options(&options, document.data(), document.size());
  VisibleText text;
  if (output != nullptr) Collect(output->document, text);
  return text.Take();
}

}  // namespace quellorn::engine
