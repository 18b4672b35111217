#include "engine/text/ssml_document.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/synthesis/phonetic_alphabets.h"
#include "engine/text/characters.h"

namespace quellorn::engine {
namespace {

using std::chrono::milliseconds;

struct XmlDocDeleter {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

std::string_view Name(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// The text of `node` and what it holds, without what its entity references stand for: the
// document's own entities are never expanded (one of a few bytes can stand for gigabytes), in
// an element's content as in its attributes, as a text node's reading leaves them out too.
void AppendText(const xmlNode* node, std::string& out) {
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content != nullptr) out += reinterpret_cast<const char*>(node->content);
    } else if (node->type == XML_ELEMENT_NODE) {
      AppendText(node->children, out);
    }
  }
}

std::optional<std::string> Attribute(const xmlNode* node, const char* name) {
  const xmlAttr* attribute = xmlHasProp(node, reinterpret_cast<const xmlChar*>(name));
  if (attribute == nullptr) return std::nullopt;
  std::string value;
  AppendText(attribute->children, value);
  return value;
}

// The factor a <prosody rate> multiplies the speed by; 1 for what it does not say.
double RateFactor(std::string_view rate) {
  if (rate == "x-slow") return 0.5;
  if (rate == "slow") return 0.75;
  if (rate == "fast") return 1.5;
  if (rate == "x-fast") return 2.0;
  std::string_view unit;
  const bool relative = !rate.empty() && (rate.front() == '+' || rate.front() == '-');
  const bool negative = !rate.empty() && rate.front() == '-';
  const std::optional<double> value = LeadingNumber(relative ? rate.substr(1) : rate, unit);
  if (!value) return 1.0;
  double factor = 1.0;
  if (unit == "%") {
    factor = relative ? 1.0 + (negative ? -*value : *value) / 100 : *value / 100;
  } else if (unit.empty() && !relative) {
    factor = *value;
  }
  return std::clamp(factor, kSlowestSpeed, kFastestSpeed);
}

// Letters one by one, each a word of its own, for <say-as interpret-as="characters">.
std::string Spelt(std::string_view text) {
  std::string spelt;
  for (const char unit : text) {
    if (IsXmlSpace(unit)) continue;
    // A UTF-8 sequence stays whole: its lead byte starts a new letter.
    if ((static_cast<unsigned char>(unit) & 0xC0) != 0x80 && !spelt.empty()) spelt += ' ';
    spelt += unit;
  }
  return spelt;
}

std::string_view StripXmlSpace(std::string_view text) {
  while (!text.empty() && IsXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsXmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

class SegmentBuilder {
 public:
  void Text(std::string_view text) {
    for (char c : text) {
      if (IsXmlSpace(c)) {
        space_ = !current_.text.empty() && current_.text.back() != '\n';
      } else {
        if (space_) current_.text += ' ';
        space_ = false;
        current_.text += c;
      }
    }
  }

  void LineBreak() {
    space_ = false;
    if (!current_.text.empty() && current_.text.back() != '\n') current_.text += '\n';
  }

  void Pause(milliseconds pause) {
    Flush();
    pause = breaks_.Take(pause);
    if (pause.count() == 0) return;
    if (!segments_.empty() && segments_.back().text.empty() && segments_.back().mark.empty()) {
      segments_.back().pause += pause;
    } else {
      segments_.emplace_back(std::string(), 1.0, pause);
    }
  }

  // What a <phoneme> stands for, said as its IPA: a segment of its own, at the speed there.
  void Phonemes(std::string_view text, std::string ipa) {
    Flush();
    SsmlSegment said{std::string(StripXmlSpace(text)), current_.speed, milliseconds(0),
                     std::move(ipa)};
    if (said.text.empty()) said.text = said.phonemes;
    segments_.push_back(std::move(said));
    breaks_.Speech();
  }

  void Mark(std::string name) {
    Flush();
    segments_.emplace_back(std::string(), 1.0, milliseconds(0), std::string(), std::move(name));
  }

  double Speed() const { return current_.speed; }
  void SetSpeed(double speed) {
    if (speed == current_.speed) return;
    Flush();
    current_.speed = speed;
  }

  std::vector<SsmlSegment> Take() {
    Flush();
    return std::move(segments_);
  }

 private:
  void Flush() {
    while (!current_.text.empty() && current_.text.back() == '\n') current_.text.pop_back();
    if (!current_.text.empty()) {
      segments_.push_back(current_);
      breaks_.Speech();
    }
    current_.text.clear();
    space_ = false;
  }

  std::vector<SsmlSegment> segments_;
  SsmlSegment current_;
  bool space_ = false;
  BreakBudget breaks_;
};

std::string ContentText(const xmlNode* node) {
  std::string content;
  AppendText(node->children, content);
  return content;
}

void Read(const xmlNode* node, SegmentBuilder& out);

void ReadChildren(const xmlNode* node, SegmentBuilder& out) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    Read(child, out);
  }
}

// A <phoneme> with phonemes that Flite's voices can say; false for any other.
bool ReadPhoneme(const xmlNode* node, SegmentBuilder& out) {
  const std::optional<std::string> ph = Attribute(node, "ph");
  const std::optional<PhoneticAlphabet> alphabet =
      PhoneticAlphabetNamed(Attribute(node, "alphabet").value_or("ipa"));
  if (!ph || !alphabet) return false;
  try {
    std::string ipa = ToIpaText(*ph, *alphabet);
    // The voices read so are Flite's: phonemes that its lexicon has no phones for are no use.
    FlitePhones(ToIpa(ipa, PhoneticAlphabet::kIpa));
    out.Phonemes(ContentText(node), std::move(ipa));
  } catch (const PhoneticError&) {
    return false;
  }
  return true;
}

void ReadElement(const xmlNode* node, SegmentBuilder& out) {
  const std::string_view name = Name(node);
  if (name == "break") {
    const std::optional<std::string> time = Attribute(node, "time");
    std::optional<milliseconds> pause = time ? BreakTime(*time) : std::nullopt;
    if (!pause) pause = BreakStrength(Attribute(node, "strength").value_or(""));
    out.Pause(*pause);
  } else if (name == "p" || name == "s" || name == "paragraph" || name == "sentence") {
    out.LineBreak();
    ReadChildren(node, out);
    out.LineBreak();
  } else if (name == "say-as") {
    const std::string interpret = Attribute(node, "interpret-as").value_or("");
    if (interpret == "characters" || interpret == "spell-out" || interpret == "letters") {
      out.Text(" " + Spelt(ContentText(node)) + " ");
    } else {
      ReadChildren(node, out);
    }
  } else if (name == "sub") {
    const std::optional<std::string> alias = Attribute(node, "alias");
    if (alias) {
      out.Text(*alias);
    } else {
      ReadChildren(node, out);
    }
  } else if (name == "phoneme") {
    if (!ReadPhoneme(node, out)) ReadChildren(node, out);
  } else if (name == "prosody") {
    const double before = out.Speed();
    out.SetSpeed(before * RateFactor(Attribute(node, "rate").value_or("")));
    ReadChildren(node, out);
    out.SetSpeed(before);
  } else if (name == "mark") {
    if (std::optional<std::string> mark = Attribute(node, "name"); mark && !mark->empty()) {
      out.Mark(std::move(*mark));
    }
  } else if (name == "desc" || name == "meta" || name == "metadata" || name == "lexicon") {
    return;
  } else {
    ReadChildren(node, out);
  }
}

void Read(const xmlNode* node, SegmentBuilder& out) {
  if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
    out.Text(reinterpret_cast<const char*>(node->content));
  } else if (node->type == XML_ELEMENT_NODE) {
    ReadElement(node, out);
  }
}

}  // namespace

std::optional<std::vector<SsmlSegment>> ReadSsml(std::string_view document) {
  if (document.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  // No XML_PARSE_NOENT and no XML_PARSE_DTDLOAD: entities stay references and no DTD is read;
  // XML_PARSE_NONET forbids the network to anything that would still ask for it. The text is
  // UTF-8 by now whatever its declaration says.
  // libxml2 sets up its global tables on first use, which is safe only once and before any other
  // thread parses.
  static std::once_flag initialised;
  std::call_once(initialised, xmlInitParser);
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  const std::unique_ptr<xmlDoc, XmlDocDeleter> parsed(xmlReadMemory(
      document.data(), static_cast<int>(document.size()), "speak.ssml", "UTF-8", kOptions));
  if (!parsed) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(parsed.get());
  if (root == nullptr || Name(root) != "speak") return std::nullopt;
  SegmentBuilder builder;
  ReadChildren(root, builder);
  return builder.Take();
}

}  // namespace quellorn::engine
