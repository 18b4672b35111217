#include "engine/synthesis/lexicon.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "engine/synthesis/phonetic_alphabets.h"
#include "engine/synthesis/synthesis_pool.h"
#include "engine/synthesis/worker/espeak_input.h"
#include "tests/engine/synthesis/pool_voices.h"
#include "tests/support/built_programs.h"

namespace quellorn::engine {
namespace {

using ::testing::HasSubstr;

Pronunciation Alias(std::u16string text) {
  Pronunciation said;
  said.alias = std::move(text);
  return said;
}

// Phonemes as the program makes them from the lexicon's IPA.
Pronunciation Ipa(std::string_view ipa) {
  Pronunciation said;
  said.kind = Pronunciation::Kind::kPhonemes;
  const std::u32string sounds = ToIpa(ipa, PhoneticAlphabet::kIpa);
  said.espeak_phonemes = EspeakPhonemes(sounds);
  said.flite_phones = FlitePhones(sounds);
  return said;
}

Lexicon EnglishLexicon() {
  return {"en",
          {{{u"NASA"}, Alias(u"National Aeronautics and Space Administration")},
           {{u"Zork", u"Zorks"}, Ipa("təˈmɑːtoʊ")},
           {{u"New York"}, Alias(u"the Big Apple")}}};
}

std::u16string Spoken(const WideText& wide) {
  std::u16string text;
  for (char32_t c : wide.text) text += static_cast<char16_t>(c);
  return text;
}

TEST(PhoneticAlphabetsTest, IpaBecomesEachSynthesizersPhonemes) {
  const struct {
    std::string ipa;
    std::string espeak;
    std::string flite;
  } cases[] = {
      {"təˈmɑːtoʊ", "t@'mA:toU", "t ax0 m aa1 t ow0"},
      {"ˈnæsə", "'nas@", "n ae1 s ax0"},
      {"ʃɪp tʃɪp dʒæm", "SIp tSIp dZam", "sh ih1 p ch ih0 p jh ae0 m"},
      // Without a stress mark the first full vowel carries it.
      {"əbaʊt", "@baUt", "ax0 b aw1 t"},
      {"θɪŋ ðɛm", "TIN DEm", "th ih1 ng dh eh0 m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ipa);
    const std::u32string ipa = ToIpa(c.ipa, PhoneticAlphabet::kIpa);
    EXPECT_EQ(EspeakPhonemes(ipa), c.espeak);
    EXPECT_EQ(FlitePhones(ipa), c.flite);
  }
  // X-SAMPA is IPA in ASCII.
  EXPECT_EQ(ToIpa("t@\"mA:t@U", PhoneticAlphabet::kXSampa),
            ToIpa("təˈmɑːtəʊ", PhoneticAlphabet::kIpa));
  EXPECT_EQ(ToIpa("r\\{tS", PhoneticAlphabet::kXSampa), ToIpa("ɹætʃ", PhoneticAlphabet::kIpa));
  EXPECT_EQ(PhoneticAlphabetNamed("X-SAMPA"), PhoneticAlphabet::kXSampa);
  EXPECT_EQ(PhoneticAlphabetNamed("arpabet"), std::nullopt);
}

TEST(PhoneticAlphabetsTest, ASymbolWithoutASoundIsAnErrorNamingIt) {
  const struct {
    std::string transcription;
    PhoneticAlphabet alphabet;
    bool for_flite;
    std::string named;
  } cases[] = {
      {"kʘt", PhoneticAlphabet::kIpa, false, "\"ʘ\" (U+0298)"},
      // French's uvular r is eSpeak NG's, not cmulex's.
      {"ʁu", PhoneticAlphabet::kIpa, true, "\"ʁ\" (U+0281)"},
      {"a_h", PhoneticAlphabet::kXSampa, false, "\"_\" (U+005F)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transcription);
    try {
      const std::u32string ipa = ToIpa(c.transcription, c.alphabet);
      if (c.for_flite) {
        EXPECT_NO_THROW(EspeakPhonemes(ipa));
        FlitePhones(ipa);
      } else {
        EspeakPhonemes(ipa);
      }
      ADD_FAILURE() << "accepted";
    } catch (const PhoneticError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.named));
    }
  }
  EXPECT_THROW(EspeakPhonemes(U"ˈ."), PhoneticError);
  EXPECT_THROW(FlitePhones(U""), PhoneticError);
}

TEST(LexiconTest, ALanguageCoversItsOwnTagAndTheTagsItBegins) {
  const struct {
    std::string lexicon;
    std::string voice;
    bool covers;
  } cases[] = {
      {"en", "en-US", true},          {"EN-us", "en-us", true},  {"en", "en", true},
      {"en", "en-GB-scotland", true}, {"en-US", "en-GB", false}, {"en-US", "en", false},
      {"en", "eng", false},           {"", "en", false},         {"de", "en-US", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanguageCovers(c.lexicon, c.voice), c.covers) << c.lexicon << " / " << c.voice;
  }
}

TEST(LexiconTest, MatchesWholeWordsInTheirCaseAndTheLongestAtAPlace) {
  const LexiconTable table({EnglishLexicon(), {"en", {{{u"nasa", u"Zork"}, Alias(u"second")}}}});
  const LexiconMatcher matcher(table, {"en-US"});
  const struct {
    std::u16string text;
    std::vector<TextSpan> found;
  } cases[] = {
      {u"NASA", {{0, 4}}},
      {u"(NASA), then Zorks.", {{1, 4}, {13, 5}}},
      // Case counts, and a word within a word is no word.
      {u"nasa Nasa NASAs xNASA NASA-like", {{0, 4}}},
      {u"New York, New\t  York and New. York", {{0, 8}, {10, 10}}},
      {u"New", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FromUtf16(c.text));
    std::vector<TextSpan> found;
    for (const LexiconMatch& match : matcher.Find(c.text)) found.push_back(match.span);
    EXPECT_EQ(found, c.found);
  }
  // Of the same grapheme, the first lexicon's pronunciation is the one.
  const auto zork = matcher.Find(u"Zork");
  ASSERT_EQ(zork.size(), 1u);
  EXPECT_EQ(zork[0].pronunciation->kind, Pronunciation::Kind::kPhonemes);
  EXPECT_EQ(matcher.Find(u"nasa")[0].pronunciation->alias, u"second");

  // A voice of another language has none of them.
  EXPECT_TRUE(LexiconMatcher(table, {"de", "de-DE"}).Empty());
  EXPECT_EQ(NormalizedGrapheme(u"  New \n York "), u"New York");
}

// A worker maps the table the server made from its descriptor, and finds in it every grapheme
// with its pronunciation whole; what is not such a table is refused.
TEST(LexiconTest, AWorkerMapsTheServersTableAndFindsEveryPronunciationInIt) {
  const std::vector<Lexicon> lexicons = {EnglishLexicon(), {"fr-FR", {{{u"été"}, Ipa("ete")}}}};
  const LexiconTable made(lexicons);
  ASSERT_GE(made.Descriptor(), 0);
  const LexiconTable mapped = LexiconTable::Map(made.Descriptor());
  EXPECT_EQ(mapped.Descriptor(), -1);
  EXPECT_EQ(mapped.Bytes(), made.Bytes());
  for (const Lexicon& lexicon : lexicons) {
    const LexiconMatcher matcher(mapped, {lexicon.language});
    for (const Lexeme& lexeme : lexicon.lexemes) {
      for (const std::u16string& grapheme : lexeme.graphemes) {
        SCOPED_TRACE(FromUtf16(grapheme));
        const LexiconMatches found = matcher.Find(grapheme);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].span, (TextSpan{0, static_cast<std::int32_t>(grapheme.size())}));
        EXPECT_EQ(*found[0].pronunciation, lexeme.pronunciation);
      }
    }
  }
  EXPECT_TRUE(LexiconTable(std::vector<Lexicon>{{"en", {}}}).Empty());
  EXPECT_EQ(LexiconTable(std::vector<Lexicon>{}).Descriptor(), -1);

  // Memory that could still change under the mapping, or that holds no table.
  const Fd open(memfd_create("open", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_EQ(write(open.Get(), "QLEXTAB1", 8), 8);
  EXPECT_THROW(LexiconTable::Map(open.Get()), EngineError);
  ASSERT_EQ(
      fcntl(open.Get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
  EXPECT_THROW(LexiconTable::Map(open.Get()), EngineError);
  EXPECT_THROW(LexiconTable::Map(-1), EngineError);
}

// What eSpeak NG is given: a lexicon's word replaced, every character put in standing where the
// word begins, so that the events keep the text's own positions.
TEST(LexiconTest, EspeakIsGivenTheAliasOrThePhonemesInTheWordsPlace) {
  const LexiconTable table({EnglishLexicon()});
  const LexiconMatcher matcher(table, {"en-gb"});
  const EspeakInput input;
  const struct {
    std::u16string text;
    TextMarkup markup;
    std::u16string given;
    bool phonemes;
  } cases[] = {
      {u"Ask NASA.", TextMarkup::kNone, u"Ask National Aeronautics and Space Administration.",
       false},
      {u"A Zork [[x]]", TextMarkup::kNone, u"A [[t@'mA:toU]]  [ [x]]", true},
      {u"No words [[x]]", TextMarkup::kNone, u"No words [[x]]", false},
      {u"<speak>A <s>Zork</s> <sub alias='Zork'>NASA</sub>.</speak>", TextMarkup::kSsml,
       u"<speak>A <s>[[t@'mA:toU]] </s> <sub alias='Zork'>National Aeronautics and Space "
       u"Administration</sub>.</speak>",
       true},
      {u"<speak>A <phoneme alphabet=\"ipa\" ph=\"ˈnæsə\">tomato</phoneme> [[x]]</speak>",
       TextMarkup::kSsml,
       u"<speak>A <phoneme alphabet=\"ipa\" ph=\"ˈnæsə\">[['nas@]] </phoneme> [ [x]]</speak>",
       true},
      {u"<speak><phoneme alphabet='x-sampa' ph='\"n{s@'/> and <phoneme ph='ʘ'>Zork</phoneme>"
       u"</speak>",
       TextMarkup::kSsml,
       u"<speak><phoneme alphabet='x-sampa' ph='\"n{s@'/>[['nas@]]  and <phoneme "
       u"ph='ʘ'>[[t@'mA:toU]] </phoneme></speak>",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FromUtf16(c.text));
    const LexiconMatches matches =
        matcher.Find(c.markup == TextMarkup::kSsml ? EspeakInput::DocumentText(c.text) : c.text);
    const EspeakText prepared = input.Prepare(ToWideText(c.text), c.markup, matches.All());
    EXPECT_EQ(FromUtf16(Spoken(prepared.wide)), FromUtf16(c.given));
    EXPECT_EQ(prepared.phonemes, c.phonemes);
    ASSERT_EQ(prepared.wide.utf16_offsets.size(), prepared.wide.text.size() + 1);
  }
  // The alias's characters all stand where "NASA" begins; the full stop after it is its own.
  const std::u16string text = u"Ask NASA.";
  const WideText given =
      input.Prepare(ToWideText(text), TextMarkup::kNone, matcher.Find(text).All()).wide;
  const std::vector<std::int32_t> offsets = given.utf16_offsets;
  EXPECT_EQ(offsets[4], 4);
  EXPECT_EQ(offsets[offsets.size() - 3], 4);
  EXPECT_EQ(offsets[offsets.size() - 2], 8);
}

// The real workers, given lexicons as the program gives them.
class LexiconSpeechTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plain_ = new SynthesisPool(Options({}));
    with_lexicons_ = new SynthesisPool(Options({EnglishLexicon()}));
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete with_lexicons_;
  }

  static SynthesisOptions Options(const std::vector<Lexicon>& lexicons) {
    SynthesisOptions options;
    options.worker_program = test_support::BuiltProgramsFolder() + "/" + kVoiceWorkerProgram;
    options.max_workers = 2;
    options.lexicons = std::make_shared<const LexiconTable>(lexicons);
    return options;
  }

  static PcmAudio Speak(SynthesisPool& pool, const std::string& voice, std::u16string_view text,
                        std::vector<TextSpan>* words = nullptr) {
    return pool.SynthesizeWhole(FindVoice(pool, voice), 0, text, [words](const SynthesisEvent& e) {
      if (words != nullptr && e.kind == SynthesisEvent::Kind::kWord) words->push_back(e.span);
    });
  }

  static SynthesisPool* plain_;
  static SynthesisPool* with_lexicons_;
};
SynthesisPool* LexiconSpeechTest::plain_ = nullptr;
SynthesisPool* LexiconSpeechTest::with_lexicons_ = nullptr;

double Seconds(const PcmAudio& audio) {
  return static_cast<double>(audio.samples.size()) / audio.sample_rate;
}

// A lexicon's word is spoken as the words or the sounds it stands for. Flite speaks a text the
// same way every time, so its speech is the very samples of those words said outright; eSpeak
// NG's varies a little from call to call, so its is as long as theirs. And a text without any of
// the lexicons' words is spoken as without them.
TEST_F(LexiconSpeechTest, ALexiconWordIsSpokenAsWhatItStandsFor) {
  const std::u16string acronym = u"Ask NASA now.";
  const std::u16string words = u"Ask National Aeronautics and Space Administration now.";
  const std::u16string untouched = u"Nothing here is in it: nasa, Zorkish.";
  for (const std::string voice : {"kal16", "slt"}) {
    SCOPED_TRACE(voice);
    EXPECT_EQ(Speak(*with_lexicons_, voice, acronym).samples, Speak(*plain_, voice, words).samples);
    EXPECT_EQ(Speak(*with_lexicons_, voice, untouched).samples,
              Speak(*plain_, voice, untouched).samples);
    EXPECT_NE(Speak(*with_lexicons_, voice, u"A Zork.").samples,
              Speak(*plain_, voice, u"A Zork.").samples);
  }
  for (const std::string voice : {"gmw/en", "gmw/en-US", "kal16"}) {
    SCOPED_TRACE(voice);
    const double expanded = Seconds(Speak(*with_lexicons_, voice, acronym));
    EXPECT_NEAR(expanded / Seconds(Speak(*plain_, voice, words)), 1.0, 0.05);
    EXPECT_GT(expanded / Seconds(Speak(*plain_, voice, acronym)), 1.8);
    const double tomato = Seconds(Speak(*plain_, voice, u"A tomato, and then some."));
    EXPECT_NEAR(Seconds(Speak(*with_lexicons_, voice, u"A Zork, and then some.")) / tomato, 1.0,
                0.05);
    EXPECT_NEAR(Seconds(Speak(*with_lexicons_, voice, untouched)) /
                    Seconds(Speak(*plain_, voice, untouched)),
                1.0, 0.02);
  }
}

TEST_F(LexiconSpeechTest, TheWordsKeepTheirPlacesInTheText) {
  const std::u16string text = u"Ask NASA about Zork now.";
  const std::vector<TextSpan> expected = {{0, 3}, {4, 4}, {9, 5}, {15, 4}, {20, 3}};
  for (const std::string voice : {"gmw/en", "kal16"}) {
    SCOPED_TRACE(voice);
    std::vector<TextSpan> words;
    Speak(*with_lexicons_, voice, text, &words);
    EXPECT_EQ(words, expected);
  }
}

TEST_F(LexiconSpeechTest, AVoiceOfAnotherLanguageIsNotTouched) {
  // eSpeak NG's French spells an acronym it does not know; the English alias would be far longer.
  const std::u16string text = u"La NASA, puis encore la NASA.";
  EXPECT_NEAR(
      Seconds(Speak(*with_lexicons_, "roa/fr", text)) / Seconds(Speak(*plain_, "roa/fr", text)),
      1.0, 0.05);
}

TEST_F(LexiconSpeechTest, SsmlPhonemesAreSpokenByTheLexiconsPath) {
  // Flite's voices get an SSML <phoneme> as a text with its IPA.
  const std::int32_t kal16 = FindVoice(*plain_, "kal16");
  PcmAudio given;
  plain_->SynthesizePhonemes(
      kal16, 0, u"Zork", "təˈmɑːtoʊ", nullptr, [&](std::span<const std::int16_t> samples) {
        given.samples.insert(given.samples.end(), samples.begin(), samples.end());
      });
  EXPECT_EQ(given.samples, Speak(*with_lexicons_, "kal16", u"Zork").samples);
  // eSpeak NG's read the document themselves.
  const std::int32_t english = FindVoice(*plain_, "gmw/en");
  auto document = [&](std::u16string_view ssml) {
    PcmAudio audio;
    plain_->SynthesizeSsml(english, 0, ssml, nullptr, [&](std::span<const std::int16_t> samples) {
      audio.samples.insert(audio.samples.end(), samples.begin(), samples.end());
    });
    return audio.samples;
  };
  const double hippopotamus =
      static_cast<double>(document(u"<speak>A hippopotamus, and then some</speak>").size());
  EXPECT_NEAR(
      document(u"<speak>A <phoneme alphabet='ipa' ph='ˌhɪpəˈpɒtəməs'>Zork</phoneme>, and then "
               u"some</speak>")
              .size() /
          hippopotamus,
      1.0, 0.05);
  EXPECT_GT(
      hippopotamus / static_cast<double>(document(u"<speak>A Zork, and then some</speak>").size()),
      1.2);
}

}  // namespace
}  // namespace quellorn::engine
