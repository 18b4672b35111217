#include "engine/text/text_reading.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "engine/text/document_reading.h"
#include "engine/text/html_text.h"
#include "engine/text/ssml_document.h"
#include "engine/text/wrapped_lines.h"
#include "tests/support/repeated.h"

namespace quellorn::engine {
namespace {

std::string Joined(const std::string& text) { return FromUtf16(JoinWrappedLines(ToUtf16(text))); }

TEST(WrappedLines, ABreakInsideAParagraphIsABlankAndTheOthersKeepTheirPause) {
  const struct {
    const char* what;
    std::string text;
    std::string joined;
  } cases[] = {
      {"wrapped prose, the break as blanks of its length",
       "  The licenses for most software and other practical works are designed\r\n"
       "to take away your freedom to share and change the works.  By contrast,\r\n"
       "the GNU General Public License is intended to guarantee your freedom.\r\n",
       "  The licenses for most software and other practical works are designed  "
       "to take away your freedom to share and change the works.  By contrast,  "
       "the GNU General Public License is intended to guarantee your freedom.\r\n"},
      {"a blank line ends a paragraph",
       "This line is long enough to be a line of wrapped prose in a file\n\nand this\n",
       "This line is long enough to be a line of wrapped prose in a file\n\nand this\n"},
      {"a sentence or a clause ends its line",
       "The first sentence of this paragraph ends at the edge of the page.\n"
       "Then comes another one that runs on a little; and a clause ends here:\n"
       "the last line.\n",
       "The first sentence of this paragraph ends at the edge of the page.\n"
       "Then comes another one that runs on a little; and a clause ends here:\n"
       "the last line.\n"},
      {"closing marks after the full stop",
       "He said to the others in the room, as they listened, \"we are done.\"\n"
       "Nobody answered him at all.\n",
       "He said to the others in the room, as they listened, \"we are done.\"\n"
       "Nobody answered him at all.\n"},
      {"list items, each continued on the lines under it",
       "Things to take along on the walk through the hills tomorrow\n"
       "- a map of the hills, a compass and a torch with fresh batteries in\n"
       "  it, just in case\n"
       "* water\n"
       "\xE2\x80\xA2 bread\n"
       "1. one\n"
       "a) two\n",
       "Things to take along on the walk through the hills tomorrow\n"
       "- a map of the hills, a compass and a torch with fresh batteries in   "
       "it, just in case\n"
       "* water\n"
       "\xE2\x80\xA2 bread\n"
       "1. one\n"
       "a) two\n"},
      {"table rows",
       "Name of the program      Version     Licence of the files in it\n"
       "quellorn                 0.1         GPL version 3 or any later one\n"
       "| a | b | and a third column that is long enough |\n| c | d | e |\n",
       "Name of the program      Version     Licence of the files in it\n"
       "quellorn                 0.1         GPL version 3 or any later one\n"
       "| a | b | and a third column that is long enough |\n| c | d | e |\n"},
      {"a heading in capitals",
       "TERMS AND CONDITIONS OF THE LICENCE THAT FOLLOWS\n"
       "Definitions and other words the licence uses from here on\n",
       "TERMS AND CONDITIONS OF THE LICENCE THAT FOLLOWS\n"
       "Definitions and other words the licence uses from here on\n"},
      {"an indented line, as in a manual page",
       "       -a, --all and another option that the program takes\n"
       "              do not ignore entries starting with a full stop\n",
       "       -a, --all and another option that the program takes\n"
       "              do not ignore entries starting with a full stop\n"},
      {"a term hanging before its description, continued under the description",
       "       -c     with -lt: sort by, and show, ctime (time of last modification of\n"
       "              file status information)\n",
       "       -c     with -lt: sort by, and show, ctime (time of last modification of "
       "              file status information)\n"},
      {"a word hyphenated across the break, as groff does",
       "       Sort entries alphabetically if none of -cftuvSUX nor --sort  is  speci\xE2\x80\x90\n"
       "       fied.\n",
       "       Sort entries alphabetically if none of -cftuvSUX nor --sort  is  speci"
       "\xC2\xAD\xC2\xAD\xC2\xAD\xC2\xAD\xC2\xAD\xC2\xAD\xC2\xAD\xC2\xAD\xC2\xAD"
       "fied.\n"},
      {"verse: every line short of the width",
       "Whose woods these are I think I know\n"
       "His house is in the village though\n"
       "He will not see me stopping here\n"
       "To watch his woods fill up with snow\n",
       "Whose woods these are I think I know\n"
       "His house is in the village though\n"
       "He will not see me stopping here\n"
       "To watch his woods fill up with snow\n"},
      {"a line that begins in lower case continues the one before",
       "This line of a paragraph, filled by a program that evens its lines,\n"
       "is short and the line after it starts with a small letter\n",
       "This line of a paragraph, filled by a program that evens its lines, "
       "is short and the line after it starts with a small letter\n"},
      {"lines too short to be prose", "Jane Doe\n12 Main Street\nSpringfield\n",
       "Jane Doe\n12 Main Street\nSpringfield\n"},
      {"a lone CR", "a first line of prose that is wrapped right at its end\rand goes on",
       "a first line of prose that is wrapped right at its end and goes on"},
  };
  for (const auto& [what, text, joined] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Joined(text), joined);
    EXPECT_EQ(JoinWrappedLines(ToUtf16(text)).size(), ToUtf16(text).size());
  }
}

TEST(HtmlText, ThePageIsReadAsItsVisibleText) {
  const struct {
    const char* what;
    std::string page;
    std::string text;
  } cases[] = {
      {"blocks and breaks end lines, white space is one blank",
       "<!DOCTYPE html><html><head><title>Title</title></head><body>"
       "<h1>Heading</h1><p>One\n   paragraph <b>with</b> words.</p><p>Two<br>lines</p>"
       "<ul><li>first</li><li>second</li></ul></body></html>",
       "Heading\nOne paragraph with words.\nTwo\nlines\nfirst\nsecond\n"},
      {"no scripts, styles, templates or alternative text",
       "<html><body><script>var x = 1;</script><style>p { color: red }</style>"
       "<template><p>later</p></template><noscript>no script</noscript>"
       "<p>Seen <img src=\"a.png\" alt=\"a picture\"> here</p></body></html>",
       "Seen here\n"},
      {"entities decoded", "<html><p>Fish &amp; chips &lt;3 &eacute;t&eacute; &#8364;</p>",
       "Fish & chips <3 \xC3\xA9t\xC3\xA9 \xE2\x82\xAC\n"},
      {"preformatted lines kept", "<html><pre>a  b\nc</pre></html>", "a  b\nc\n"},
      {"table cells", "<html><table><tr><td>1</td><td>2</td></tr></table></html>", "1\n2\n"},
  };
  for (const auto& [what, page, text] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(HtmlVisibleText(page), text);
  }
}

using test_support::Repeated;

// Pages built to break a parser or the walk over its tree: each is read, as deep as the walk
// goes, in bounded time and memory.
TEST(HtmlText, NestingIsCountedOnTheTreeAndTextNestedTooDeepIsLeftOut) {
  const struct {
    const char* what;
    std::string page;
    std::string text;
  } cases[] = {
      {"tags inside a comment nest nothing",
       "<!DOCTYPE html><!--" + Repeated("<div>", 5000) + "-->Visible", "Visible\n"},
      {"end tags inside a comment do not hide a hundred thousand levels",
       "<!DOCTYPE html><p>Before</p><!--" + Repeated("</x>", 100000) + "-->" +
           Repeated("<q>", 100000) + "Deep text." + Repeated("</q>", 100000) + "<p>After</p>",
       "Before\nAfter\n"},
      {"a page within the limit is read whole", Repeated("<div>", 900) + "Deep", "Deep\n"},
      {"stray end tags between open elements",
       "<!DOCTYPE html><div></x>" + Repeated("<div></x>", 20000) + "Deep text.<p>Seen</p>", ""},
      {"a parse error for every few bytes, deep inside",
       "<!DOCTYPE html>" + Repeated("<span>", 900) + "Text" + Repeated("<!DOCTYPE html>", 100000),
       "Text\n"},
  };
  for (const auto& [what, page, text] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(HtmlVisibleText(page), text);
  }
}

// The largest text file the server reads, as a page of ordinary HTML, fits the parser's budget
// of memory and time (past it the process would end).
TEST(HtmlText, ALargestPageOfOrdinaryHtmlIsRead) {
  const std::string section =
      "<div class=\"section\"><h2>A heading</h2><p>The licenses for <a href=\"https://example.org/"
      "page.html\">most</a> software and <b>other</b> practical works are designed to take away "
      "your freedom to share and change the works.</p></div>\n";
  std::string page = "<!DOCTYPE html><html><head><title>T</title></head><body>";
  while (page.size() + section.size() < (16u << 20)) page += section;
  const std::string text = HtmlVisibleText(page);
  EXPECT_GT(text.size(), page.size() / 2);
  EXPECT_TRUE(text.ends_with("change the works.\n"));
}

using std::chrono::milliseconds;

TEST(SsmlDocument, TheDocumentBecomesTextAndPausesWithoutATag) {
  const struct {
    const char* what;
    std::string document;
    std::vector<SsmlSegment> segments;
  } cases[] = {
      {"a break of a time",
       "<speak>Hello <break time=\"2s\"/> world</speak>",
       {{"Hello", 1.0, {}}, {"", 1.0, milliseconds(2000)}, {"world", 1.0, {}}}},
      {"breaks of a strength, and in milliseconds",
       "<?xml version=\"1.0\"?>\n<speak version=\"1.1\" "
       "xmlns=\"http://www.w3.org/2001/10/synthesis\">"
       "a<break strength=\"x-strong\"/>b<break time=\"250ms\"/>c<break/>d<break "
       "strength=\"none\"/>e"
       "</speak>",
       {{"a", 1.0, {}},
        {"", 1.0, milliseconds(1200)},
        {"b", 1.0, {}},
        {"", 1.0, milliseconds(250)},
        {"c", 1.0, {}},
        {"", 1.0, milliseconds(400)},
        {"d", 1.0, {}},
        {"e", 1.0, {}}}},
      {"paragraphs and sentences end lines",
       "<speak><p><s>One sentence</s><s>and another</s></p>\n  <p>Two\n  lines</p></speak>",
       {{"One sentence\nand another\nTwo lines", 1.0, {}}}},
      {"spelt letters, an alias, the content of other elements, and a mark between",
       "<speak><say-as interpret-as=\"characters\">SSML</say-as> is <sub alias=\"World Wide Web "
       "Consortium\">W3C</sub>'s <emphasis>own</emphasis> <voice name=\"x\">format</voice>"
       "<mark name=\"m\"/>.<mark name=\"\"/></speak>",
       {{"S S M L is World Wide Web Consortium's own format", 1.0, {}},
        {"", 1.0, {}, "", "m"},
        {".", 1.0, {}}}},
      {"prosody rates",
       "<speak>normal <prosody rate=\"x-slow\">slow <prosody rate=\"200%\">twice</prosody>"
       "</prosody><prosody rate=\"+50%\">faster</prosody></speak>",
       {{"normal", 1.0, {}}, {"slow", 0.5, {}}, {"twice", 1.0, {}}, {"faster", 1.5, {}}}},
      {"audio is its fallback, descriptions and metadata nothing",
       "<speak><meta name=\"a\" content=\"b\"/><audio src=\"x.wav\"><desc>a bell</desc>ding"
       "</audio> dong</speak>",
       {{"ding dong", 1.0, {}}}},
      {"breaks in a row are one pause, and no pause is longer than a minute",
       R"(<speak>a<break time="59s"/><break time="2s"/>b<break time="1e12s"/></speak>)",
       {{"a", 1.0, {}},
        {"", 1.0, milliseconds(60000)},
        {"b", 1.0, {}},
        {"", 1.0, milliseconds(60000)}}},
      {"a phoneme is a segment of its own, said as its IPA",
       "<speak>a <phoneme alphabet=\"ipa\" ph=\"təˈmɑːtoʊ\"> Zork "
       "</phoneme> b <phoneme alphabet='x-sampa' ph='\"n{s@'/></speak>",
       {{"a", 1.0, {}},
        {"Zork", 1.0, {}, "təˈmɑːtoʊ"},
        {"b", 1.0, {}},
        {"ˈnæsə", 1.0, {}, "ˈnæsə"}}},
      {"a phoneme of another alphabet, or with a symbol without a sound, is its content; a "
       "lexicon is nothing",
       "<speak><lexicon uri='http://example.com/x.pls'/><phoneme alphabet='arpabet' ph='T AH0'>"
       "a</phoneme> <phoneme ph='ʘ'>b</phoneme></speak>",
       {{"a b", 1.0, {}}}},
      {"an entity stays unexpanded",
       "<!DOCTYPE speak [<!ENTITY big \"very big\">]><speak>a &big; house &amp; home</speak>",
       {}},
  };
  for (const auto& [what, document, segments] : cases) {
    SCOPED_TRACE(what);
    const auto read = ReadSsml(document);
    ASSERT_TRUE(read.has_value());
    if (std::string(what) == "an entity stays unexpanded") {
      ASSERT_EQ(read->size(), 1u);
      EXPECT_EQ(read->front().text.find("very"), std::string::npos);
      continue;
    }
    EXPECT_EQ(*read, segments);
  }
}

// A document's own entities are never expanded, wherever they are referred to: in an element's
// content read whole (spelt, or said as phonemes) or in an attribute, a few bytes of them could
// stand for hours of speech.
TEST(TextReading, ADocumentsOwnEntitiesAreNeverExpanded) {
  const std::string declared =
      "<!DOCTYPE speak [<!ENTITY a \"xxxxxxxxxx\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>";
  const struct {
    const char* what;
    std::string body;
    std::string spoken;
  } cases[] = {
      {"spelt", "<say-as interpret-as='characters'>q&b;</say-as>", "q"},
      {"an alias", "<sub alias='q&b;'>w</sub>", "q"},
      {"said as phonemes", "<phoneme ph='k'>q&b;</phoneme>", "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = ReadSsml(declared + "<speak>" + c.body + "</speak>");
    ASSERT_TRUE(read.has_value());
    std::string spoken;
    for (const SsmlSegment& segment : *read) spoken += segment.text;
    EXPECT_EQ(spoken, c.spoken);
  }
}

TEST(TextReading, TheBeginningTellsADocumentAndOneThatCannotBeParsedIsPlainText) {
  const struct {
    const char* what;
    std::u16string text;
    TextKind kind;
    std::u16string spoken;  // what the synthesizer is given
  } cases[] = {
      {"SSML", u"<speak>Hello\n<break time=\"2s\"/>\nworld</speak>", TextKind::kSsml,
       u"<speak>Hello <break time=\"2s\"/> world</speak>"},
      {"SSML after a mark, blanks and a declaration, which eSpeak NG is given as blanks",
       u"\uFEFF \r\n<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><speak>Hi</speak>",
       TextKind::kSsml, std::u16string(47, u' ') + u"<speak>Hi</speak>"},
      {"SSML as an authoring tool writes it: declaration, document type, comment",
       u"<?xml version=\"1.0\"?>\n<!DOCTYPE speak PUBLIC \"-//W3C//DTD SYNTHESIS 1.0//EN\"\n"
       u"  \"http://www.w3.org/TR/speech-synthesis/synthesis.dtd\">\n<!-- made by hand -->\n"
       u"<speak version=\"1.0\" xmlns=\"http://www.w3.org/2001/10/synthesis\" "
       u"xml:lang=\"en-US\">Hi</speak>",
       TextKind::kSsml,
       std::u16string(156, u' ') +
           u"<speak version=\"1.0\" xmlns=\"http://www.w3.org/2001/10/synthesis\" "
           u"xml:lang=\"en-US\">Hi</speak>"},
      {"SSML after a comment that comes before the declaration, and an internal subset",
       u"<!-- a > b --><?xml version=\"1.0\"?><!DOCTYPE speak [<!ENTITY e \"]>\">]>"
       u"<speak>Hi</speak>",
       TextKind::kSsml, std::u16string(70, u' ') + u"<speak>Hi</speak>"},
      {"a comment that never ends", u"<!-- <speak>Hi</speak>", TextKind::kPlain,
       u"<!-- <speak>Hi</speak>"},
      {"SSML that is not well-formed", u"<speak>Hello <break time=\"2s\"> world</speak>",
       TextKind::kPlain, u"<speak>Hello <break time=\"2s\"> world</speak>"},
      {"another root", u"<speaker>Hello</speaker>", TextKind::kPlain, u"<speaker>Hello</speaker>"},
      {"HTML", u"<!doctype HTML><p>Fish &amp; chips</p>", TextKind::kHtml, u"Fish & chips\n"},
      {"HTML without a doctype", u"  <HTML><body>Hi</body></HTML>", TextKind::kHtml, u"Hi\n"},
      {"HTML after comments", u"<!-- saved from the web --> <!--x--><!DOCTYPE html><p>Hi</p>",
       TextKind::kHtml, u"Hi\n"},
      {"XHTML after its declaration and document type",
       u"<?xml version=\"1.0\"?><!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
       u"\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\"><html><p>Hi</p></html>",
       TextKind::kHtml, u"Hi\n"},
      {"wrapped prose",
       u"A line of prose long enough to be one of a wrapped paragraph, and\r\nit goes on.",
       TextKind::kPlain,
       u"A line of prose long enough to be one of a wrapped paragraph, and  it goes on."},
      {"a tag further on", u"Hello <b>world</b>", TextKind::kPlain, u"Hello <b>world</b>"},
      {"a less-than sign", u"a < b and <html> too", TextKind::kPlain, u"a < b and <html> too"},
      {"<htmlx> is no HTML", u"<htmlx>", TextKind::kPlain, u"<htmlx>"},
  };
  for (const auto& [what, text, kind, spoken] : cases) {
    SCOPED_TRACE(what);
    const TextReading reading = ReadText(text);
    EXPECT_EQ(reading.kind, kind);
    EXPECT_EQ(FromUtf16(SpokenText(text, reading)), FromUtf16(spoken));
  }
}

}  // namespace
}  // namespace quellorn::engine
