// eSpeak NG's words and SSML marks as a voice worker reports them: each written word once and
// whole, each mark once, in order, with the name the document gives it, whatever its length.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "engine/synthesis/synthesis_pool.h"
#include "tests/engine/synthesis/pool_voices.h"
#include "tests/support/built_programs.h"

namespace quellorn::engine {
namespace {

struct Spoken {
  std::vector<SynthesisEvent> events;
  std::size_t samples = 0;
};

class EspeakMarksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SynthesisOptions options;
    options.worker_program = test_support::BuiltProgramsFolder() + "/" + kVoiceWorkerProgram;
    options.max_workers = 1;
    pool_ = new SynthesisPool(options);
  }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }

  static Spoken Speak(const std::u16string& text, bool ssml, const std::string& voice = "gmw/en") {
    Spoken spoken;
    auto on_event = [&](const SynthesisEvent& event) { spoken.events.push_back(event); };
    auto on_audio = [&](std::span<const std::int16_t> samples) {
      spoken.samples += samples.size();
    };
    const std::int32_t index = FindVoice(*pool_, voice);
    if (ssml) {
      pool_->SynthesizeSsml(index, 0, text, on_event, on_audio);
    } else {
      pool_->Synthesize(index, 0, text, on_event, on_audio);
    }
    return spoken;
  }

  static std::vector<std::string> Texts(const Spoken& spoken, const std::u16string& text,
                                        SynthesisEvent::Kind kind) {
    std::vector<std::string> texts;
    for (const SynthesisEvent& event : spoken.events) {
      if (event.kind == kind) {
        texts.push_back(FromUtf16(text.substr(event.span.start, event.span.length)));
      }
    }
    return texts;
  }

  static std::vector<std::string> MarkNames(const Spoken& spoken) {
    std::vector<std::string> names;
    for (const SynthesisEvent& event : spoken.events) {
      if (event.kind == SynthesisEvent::Kind::kMark) names.push_back(event.name);
    }
    return names;
  }

 private:
  static SynthesisPool* pool_;
};
SynthesisPool* EspeakMarksTest::pool_ = nullptr;

TEST_F(EspeakMarksTest, ANumberOrAWordOfAnotherLanguageIsOneWholeWord) {
  struct Case {
    std::u16string text;
    bool ssml;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {u"42", false, {"42"}},
      {u"1999", false, {"1999"}},
      {u"d\u00E9j\u00E0", false, {"d\u00E9j\u00E0"}},
      // eSpeak NG reports "1," and ",0" of it.
      {u"1,000,000 men", false, {"1,000,000", "men"}},
      {u"Born in 1999, 42 went.", false, {"Born", "in", "1999", "42", "went"}},
      {u"<speak>In 1999 <mark name=\"m\"/>d\u00E9j\u00E0 3.14</speak>",
       true,
       {"In", "1999", "d\u00E9j\u00E0", "3.14"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FromUtf16(c.text));
    const Spoken spoken = Speak(c.text, c.ssml);
    EXPECT_EQ(Texts(spoken, c.text, SynthesisEvent::Kind::kWord), c.words);
  }
  // Words that eSpeak NG reports one a character, without blanks between, stay so.
  const std::u16string chinese = u"\u4F60\u597D\u4E16\u754C";
  EXPECT_EQ(Texts(Speak(chinese, false, "sit/cmn"), chinese, SynthesisEvent::Kind::kWord).size(),
            4u);
}

TEST_F(EspeakMarksTest, EveryMarkOnceInOrderWithItsWholeDecodedName) {
  const std::string long_name(300, 'n');
  struct Case {
    std::string name;
    std::u16string document;
    std::vector<std::string> names;
  };
  std::vector<Case> cases = {
      {"entities",
       u"<speak>a<mark name=\"a&quot;b&amp;c&#233;&#x4E16;\"/> b</speak>",
       {"a\"b&c\u00E9\u4E16"}},
      // An XML reader gives a tab or a line end in a value as a blank; the one of an entity
      // is kept.
      {"spaces", u"<speak>a <mark name=\"x\ty\r\nz&#10;\"/> b</speak>", {"x y z\n"}},
      {"long", u"<speak>a <mark name=\"" + ToUtf16(long_name) + u"\"/> b</speak>", {long_name}},
      // A mark without a name is none, as with Flite's voices.
      {"no name", u"<speak>a <mark/> <mark name=\"\"/> b</speak>", {}},
  };
  // eSpeak NG says a word at most three times in a row within a clause, and loses the marks
  // on the ones it leaves unsaid.
  Case repeated{"repeated", u"<speak>", {}};
  for (int i = 0; i < 20; ++i) {
    repeated.document += u"w<mark name=\"m" + ToUtf16(std::to_string(i)) + u"\"/> ";
    repeated.names.push_back("m" + std::to_string(i));
  }
  repeated.document += u"</speak>";
  cases.push_back(repeated);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Spoken spoken = Speak(c.document, true);
    EXPECT_EQ(MarkNames(spoken), c.names);
    std::int64_t sample = 0;
    for (const SynthesisEvent& event : spoken.events) {
      if (event.kind != SynthesisEvent::Kind::kMark) continue;
      EXPECT_THAT(FromUtf16(c.document.substr(event.span.start, event.span.length)),
                  ::testing::StartsWith("<mark "));
      EXPECT_GE(event.sample, sample);
      EXPECT_LE(event.sample, static_cast<std::int64_t>(spoken.samples));
      sample = event.sample;
    }
  }
}

TEST_F(EspeakMarksTest, AMarkOfAnyLengthIsNotHeard) {
  // eSpeak NG reads the part of a tag past 500 characters as text.
  const std::size_t plain = Speak(u"<speak>a <mark name=\"n\"/> b</speak>", true).samples;
  const std::u16string name(1000, u'n');
  const Spoken spoken = Speak(u"<speak>a <mark name=\"" + name + u"\"/> b</speak>", true);
  EXPECT_NEAR(static_cast<double>(spoken.samples), static_cast<double>(plain), 0.01 * plain);
  EXPECT_EQ(MarkNames(spoken), std::vector<std::string>{FromUtf16(name)});
}

TEST_F(EspeakMarksTest, ManyMarksAreAllReportedWhereTheyStand) {
  std::u16string document = u"<speak>Start.";
  std::vector<std::string> names;
  for (int i = 0; i < 100000; ++i) {
    names.push_back(std::to_string(i));
    document += u"<mark name=\"" + ToUtf16(names.back()) + u"\"/>";
  }
  document += u" End.</speak>";
  const Spoken spoken = Speak(document, true);
  EXPECT_EQ(MarkNames(spoken), names);
  // All of them between the two words.
  std::vector<SynthesisEvent::Kind> kinds;
  for (const SynthesisEvent& event : spoken.events) {
    if (event.kind == SynthesisEvent::Kind::kSentence) continue;
    if (kinds.empty() || kinds.back() != event.kind) kinds.push_back(event.kind);
  }
  using Kind = SynthesisEvent::Kind;
  EXPECT_THAT(kinds, ::testing::ElementsAre(Kind::kWord, Kind::kMark, Kind::kWord));
}

}  // namespace
}  // namespace quellorn::engine
