#include "engine/synthesis/text_pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/synthesis/worker_protocol.h"

namespace quellorn::engine {
namespace {

std::vector<std::u16string> Pieces(std::u16string_view text, std::size_t target) {
  std::vector<std::u16string> pieces;
  for (const TextSpan& span : CutIntoPieces(text, target)) {
    pieces.emplace_back(text.substr(span.start, span.length));
  }
  return pieces;
}

TEST(TextPiecesTest, CutsOnlyWhereTheTextPauses) {
  struct Case {
    const char* what;
    std::u16string text;
    std::size_t target;
    std::vector<std::u16string> pieces;
  };
  const std::vector<Case> cases = {
      {"short text", u"One. Two.", 20, {u"One. Two."}},
      {"paragraphs",
       u"First one.\n\nSecond one.\nThird.",
       5,
       {u"First one.\n\n", u"Second one.\n", u"Third."}},
      {"a line break within reach wins over a sentence end",
       u"Aaaa bb. Cc\nDd.",
       6,
       {u"Aaaa bb. Cc\n", u"Dd."}},
      {"sentence ends without line breaks",
       u"One two. Three four! Five six? Seven.",
       6,
       {u"One two. ", u"Three four! ", u"Five six? ", u"Seven."}},
      {"closing marks stay with their sentence",
       u"He said \"Go.\" Then left.",
       10,
       {u"He said \"Go.\" ", u"Then left."}},
      {"a full stop inside a token is no end",
       u"Version 1.2.3 is out",
       3,
       {u"Version 1.2.3 is out"}},
      {"words without a sentence end within reach are cut between them",
       u"one two three four five six seven" + std::u16string(kSentenceReachUnits, u'x') + u".",
       6,
       {u"one two ", u"three four ", u"five six ",
        u"seven" + std::u16string(kSentenceReachUnits, u'x') + u"."}},
      {"no place to cut before the end", u"aaaaaaaaaaaaaaaaaaaa", 4, {u"aaaaaaaaaaaaaaaaaaaa"}},
      {"a run without a blank within reach is cut between its characters, never inside one",
       std::u16string(999, u'a') + u"\U0001F600" + std::u16string(4000, u'a'),
       1000,
       {std::u16string(999, u'a') + u"\U0001F600", std::u16string(1000, u'a'),
        std::u16string(1000, u'a'), std::u16string(2000, u'a')}},
      {"blanks at the end stay with the last piece", u"One.\n\n  \n", 2, {u"One.\n\n  \n"}},
      {"a run of blanks longer than the lookahead is cut too",
       u"A." + std::u16string(501, u'\n'),
       10,
       {u"A." + std::u16string(208, u'\n'), std::u16string(210, u'\n'), std::u16string(83, u'\n')}},
      {"CR LF and a lone CR", u"Aaaa\r\nBbbb\rCccc", 4, {u"Aaaa\r\n", u"Bbbb\r", u"Cccc"}},
      {"empty text", u"", 10, {u""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Pieces(c.text, c.target), c.pieces);
  }
}

TEST(TextPiecesTest, PiecesCoverTheTextInOrder) {
  std::u16string text;
  for (int i = 0; i < 500; ++i) text += i % 7 == 0 ? u"A line of its own.\n" : u"Some words. ";
  std::vector<TextSpan> spans = CutIntoPieces(text, 100);
  ASSERT_GT(spans.size(), 10u);
  std::int32_t at = 0;
  for (const TextSpan& span : spans) {
    EXPECT_EQ(span.start, at);
    // Only the last piece is what is left over.
    if (&span != &spans.back()) {
      EXPECT_GE(span.length, 100);
    }
    at += span.length;
  }
  EXPECT_EQ(at, static_cast<std::int32_t>(text.size()));
}

}  // namespace
}  // namespace quellorn::engine

namespace quellorn::engine {
namespace {

// A wrapped line's break is a blank to the pieces, and a worker gets the joins of its piece and
// of the context after it, where they lie in what it is sent.
TEST(TextPiecesTest, AJoinedLineBreakIsNoCutAndTravelsWithItsPiece) {
  const std::u16string text = u"one two three\nfour five six\nseven eight";
  const std::vector<LineJoin> joins = {{{13, 1}, u' '}};
  EXPECT_EQ(CutIntoPieces(text, 12), (std::vector<TextSpan>{{0, 14}, {14, 14}, {28, 11}}));
  EXPECT_EQ(CutIntoPieces(text, 12, joins), (std::vector<TextSpan>{{0, 39}}));
  // Nor is it where a run without a blank is cut: it may join a word's halves.
  const std::u16string run = std::u16string(1000, u'a') + u"\n" + std::u16string(3000, u'a');
  const std::vector<LineJoin> word_join = {{{1000, 1}, u'\0'}};
  EXPECT_EQ(CutIntoPieces(run, 1000, word_join),
            (std::vector<TextSpan>{{0, 1001}, {1001, 1000}, {2001, 2000}}));
  EXPECT_EQ(LookaheadEnd(text, 5, joins), 27u);

  SynthesisRequest request;
  request.text = std::u16string_view(text).substr(10, 20);
  request.text_start = 10;
  request.joins = JoinsWithin(joins, 10, 30);
  ASSERT_EQ(request.joins.size(), 1u);
  std::u16string decoded;
  DecodeRequest(EncodeRequest(request), decoded);
  EXPECT_EQ(decoded, u"ree four five six\nse");
  EXPECT_TRUE(JoinsWithin(joins, 14, 30).empty());
}

}  // namespace
}  // namespace quellorn::engine
