#include "engine/synthesis/worker/espeak_input.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/text.h"
#include "tests/support/repeated.h"

namespace quellorn::engine {
namespace {

using test_support::Repeated;

std::u16string ToUtf16Units(const std::u32string& text) {
  std::u16string units;
  for (char32_t c : text) {
    if (c >= 0x10000) {
      units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(c);
    }
  }
  return units;
}

std::string Given(const std::u16string& text, TextMarkup markup = TextMarkup::kNone,
                  std::string_view voice = "gmw/en-US") {
  EspeakInput input;
  input.ForVoice(voice);
  return FromUtf16(ToUtf16Units(input.SafeFor(ToWideText(text), markup).text));
}

TEST(EspeakInput, OrdinaryTextIsGivenAsItIs) {
  const std::u16string texts[] = {
      u"The U.S.A. and e.g. J. R. R. Tolkien at 10 a.m. on 1.2.2026.",
      Repeated(u"A sentence of words. ", 200),
      Repeated(u"\u0391\u03c5\u03c4\u03cc \u03b5\u03af\u03bd\u03b1\u03b9. ", 200),  // Greek
      Repeated(u"\u042d\u0442\u043e \u0442\u0430\u043a. ", 200),                    // Russian
      u"Section 1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20 and a row of dots " +
          Repeated(u".", 200),
      u"A long word: Donaudampfschifffahrtsgesellschaftskapit\u00e4nsm\u00fctzenabzeichen.",
      u"L'\u00e9t\u00e9 est l\u00e0, n'est-ce pas?",                                      // French
      u"\u092f\u0939 \u0939\u0948\u0964 \u0915\u094d\u200d\u0937 \u0935\u0939?",          // Hindi
      u"\u65e5\u672c\u8a9e\u3092\u8a71\u3057\u307e\u3059\u3002\u30ab\u30bf\u30ab\u30ca",  // Japanese
      u"\u0540\u0561\u0575\u0565\u0580\u0565\u0576 \u0567\u0589",  // Armenian
      u"Card 4111 1111 1111 1111, 1,234,567,890,123.45 and 12345678901234567890123456789012.",
      u"D\u00e9j\u00e0 vu, na\u0308ive, \U0001F468\u200d\U0001F469\u200d\U0001F467 and m\u00b2.",
  };
  for (const std::u16string& text : texts) {
    EXPECT_EQ(Given(text), FromUtf16(text));
  }
  // In the voices of the languages the symbol rule is for, their own ordinary text, and symbols
  // (and the rule's dots) in every other voice, stay as they are.
  const struct {
    std::u16string text;
    std::string_view voice;
  } in_voices[] = {
      {u"\u092f\u0939 \u0939\u0948\u0964 \u0915\u094d\u200d\u0937 \u0935\u0939? 3.5 \u0968\u0966",
       "inc/hi"},
      {u"\u65e5\u672c\u8a9e\u3092\u8a71\u3057\u307e\u3059\u3002\u30ab\u30bf\u30ab\u30ca", "jpx/ja"},
      {u"\u0540\u0561\u0575\u0565\u0580\u0565\u0576 \u0567\u0589 1,5", "ine/hy"},
      {u"T\u00e1 s\u00e9 3.5 n\u00f3 0.5, 1.2.2026: 10 % (a).", "cel/ga"},
      {u"\u0414\u043e\u0431\u0440\u0438\u0439 \u0434\u0435\u043d\u044c! 2,5 \u0456 07.30",
       "zle/uk"},
      {u"a+b 50% #1 b.5 0565.1 \u00b2: \U0001F44D\U0001F3FD a/b \u20ac5 \u200d.", "gmw/en-US"},
      {u"a+b 50% #1 b.5 0565.1 \u00b2: \U0001F44D\U0001F3FD a/b \u20ac5 \u200d.", "roa/fr"},
  };
  for (const auto& [text, voice] : in_voices) {
    SCOPED_TRACE(voice);
    EXPECT_EQ(Given(text, TextMarkup::kNone, voice), FromUtf16(text));
  }
}

TEST(EspeakInput, PastSixteenInitialsInARunTheDotsAreBlanksAndALongTokenIsCut) {
  const struct {
    const char* what;
    std::u16string text;
    std::string given;
  } cases[] = {
      {"a run", Repeated(u"a.", 18), FromUtf16(Repeated(u"a.", 16)) + "a a "},
      {"commas between", Repeated(u"a.,", 18), FromUtf16(Repeated(u"a.,", 16)) + "a ,a ,"},
      {"blanks and soft hyphens between", Repeated(u"a .\u00AD", 17),
       FromUtf16(Repeated(u"a .\u00AD", 16)) + "a  \xC2\xAD"},
      {"a word of two letters ends the run", Repeated(u"a.", 16) + u"to " + Repeated(u"a.", 16),
       FromUtf16(Repeated(u"a.", 16) + u"to " + Repeated(u"a.", 16))},
      {"an Indic word right after punctuation or a digit", u"\u0915?\u0915 1'\u0915",
       "\xE0\xA4\x95? \xE0\xA4\x95 1' \xE0\xA4\x95"},
      {"the token after a dot, every 64 bytes", u"a." + Repeated(u"b", 130),
       "a." + std::string(64, 'b') + " " + std::string(64, 'b') + " bb"},
  };
  for (const auto& [what, text, given] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Given(text), given);
  }
}

TEST(EspeakInput, LongNumbersAreCutScriptsSetApartAndSilentCharactersBlank) {
  const struct {
    const char* what;
    std::u16string text;
    std::string given;
    std::string_view voice = "gmw/en-US";
  } cases[] = {
      // TranslateClause read past its 150 bytes from some 90 digits on.
      {"a number past 32 digits, by two blanks", Repeated(u"1", 70),
       std::string(32, '1') + "  " + std::string(32, '1') + "  " + std::string(6, '1')},
      {"digits across single separators count together", u"1" + Repeated(u",234", 11),
       "1" + FromUtf16(Repeated(u",234", 10)) + ",2  34"},
      {"digits of another script count too", Repeated(u"\u0966", 33),
       FromUtf16(Repeated(u"\u0966", 32)) + "  \xE0\xA5\xA6"},
      // Cantonese and Shan wrote the name of a number of 12 to 14 digits past 12 bytes.
      {"Cantonese cuts a number past 11 digits", u"8654045543367", "86540455433  67", "sit/yue"},
      {"and its romanised voice too", u"8654045543367", "86540455433  67", "sit/yue-Latn-jyutping"},
      {"English does not", u"8654045543367", "8654045543367"},
      {"Kyrgyz cuts a number past 14 digits", u"406801995069543", "40680199506954  3", "trk/ky"},
      // eSpeak NG switched language for the word and again for the letter, freeing the first.
      {"two scripts in a word", u"\u0563\u0915a", "\xD5\xA3 \xE0\xA4\x95 a"},
      {"also with a format character between", u"\u0563\u200d\u0915",
       "\xD5\xA3\xE2\x80\x8D \xE0\xA4\x95"},
      // RemoveEnding took an ending from before the start of the clause.
      {"two dots after a symbol or a word, the second as a blank", u"%.. 50a.. b...",
       "%.  50a.  b..."},
      {"format characters without a sound are the blanks they are read as",
       u"\u200ba\u200bb.\u2060c.\ufeffd\u200e.\ufe0f", " a b. c. d . "},
      {"the joiners and the soft hyphen stay",
       u"\u0915\u094d\u200d\u0937 \U0001F468\u200d\U0001F469 a\u00adb",
       "\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D\xE0\xA4\xB7 "
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 a"
       "\xC2\xAD"
       "b"},
      {"a digit or a blank between is no word", u"\u0563 \u0915 1\u0563",
       "\xD5\xA3 \xE0\xA4\x95 1\xD5\xA3"},
  };
  for (const auto& [what, text, given, voice] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Given(text, TextMarkup::kNone, voice), given);
  }
}

// In the 29 languages whose rules have no default group, TranslateRules read a character with
// no rule that began a word with a match never set, and wrote through its stale pointer.
TEST(EspeakInput, WhereALanguageHasNoDefaultRuleSymbolsAreSetApartOrBlank) {
  const struct {
    const char* what;
    std::u16string text;
    std::string given;
    std::string_view voice;
  } cases[] = {
      {"a symbol the list names is set apart (the smallest text that crashed)",
       u"b.\u01b0\u1e6d%.\u00e1", "b.\xC6\xB0\xE1\xB9\xAD % .\xC3\xA1", "cus/om"},
      {"as a number's percent", u"50% a", "50 % a", "cus/om"},
      {"one it does not name is a blank", u"a+b a/b", "a b a b", "cel/ga"},
      {"an emoji the list names, and its skin tone", u"a\U0001F44D\U0001F3FD",
       "a \xF0\x9F\x91\x8D  \xF0\x9F\x8F\xBD ", "cel/ga"},
      {"an emoji a list without emoji does not name", u"a\U0001F44Db", "a b", "cus/om"},
      {"a joiner that joins no letters", u"\U0001F469\u200d\U0001F4BB \u200d.",
       "\xF0\x9F\x91\xA9   \xF0\x9F\x92\xBB  .", "cel/gd"},
      {"a dot before a number that no number begins", u"b.5 .57 0565.1", "b. 5 . 57 0565 . 1",
       "cel/ga"},
      {"a dot or comma after a number of more than 14 digits",
       u"406801995069543.0 12345678901234.5", "406801995069543 . 0 12345678901234.5", "cel/ga"},
      {"punctuation after a superscript digit", u"m\u00b2: a", "m\xC2\xB2 : a", "trk/ky"},
      {"Western Armenian reads with Armenian's lists", u"a+b", "a + b", "ine/hyw"},
  };
  for (const auto& [what, text, given, voice] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Given(text, TextMarkup::kNone, voice), given);
  }
}

TEST(EspeakInput, SsmlIsReadThroughItsEntitiesTagsAndAliases) {
  const struct {
    const char* what;
    std::u16string document;
    std::string given;
  } cases[] = {
      {"an entity dot past the run is one blank",
       u"<speak>" + Repeated(u"a&#46;", 17) + u"</speak>",
       "<speak>" + FromUtf16(Repeated(u"a&#46;", 16)) + "a </speak>"},
      {"tags between initials are passed over",
       u"<speak>" + Repeated(u"a.<b></b>", 17) + u"</speak>",
       "<speak>" + FromUtf16(Repeated(u"a.<b></b>", 16)) + "a <b></b></speak>"},
      {"an alias runs on with the text after it",
       u"<speak><sub alias=\"" + Repeated(u"a.", 17) + u"\">x</sub> " + Repeated(u"a.", 16) +
           u"</speak>",
       "<speak><sub alias=\"" + FromUtf16(Repeated(u"a.", 16)) + "a \">x</sub> " +
           FromUtf16(Repeated(u"a ", 16)) + "</speak>"},
      {"and the token after an alias's dot is cut too",
       u"<speak><sub alias=\"a.\">x</sub>" + Repeated(u"b", 70) + u"</speak>",
       "<speak><sub alias=\"a.\">x</sub>" + std::string(63, 'b') + " bbbbbbb</speak>"},
      {"a break is given as a time of its own, at most a minute",
       u"<speak>a<BREAK time='99999999s'></BREAK>b<break/>c<break strength=\"x-strong\"/></speak>",
       "<speak>a<break time=\"60000ms\"></BREAK>b<break time=\"400ms\"/>c"
       "<break time=\"1200ms\"/></speak>"},
      {"breaks in a row share their minute",
       u"<speak>a<break time=\"50s\"/> <break time=\"50s\"/>b</speak>",
       R"(<speak>a<break time="50000ms"/> <break time="10000ms"/>b</speak>)"},
      {"comments are passed over whole", u"<speak><!-- <break time=\"9s\"/> -->a</speak>",
       R"(<speak><!-- <break time="9s"/> -->a</speak>)"},
  };
  for (const auto& [what, document, given] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Given(document, TextMarkup::kSsml), given);
  }
}

TEST(EspeakInput, ADocumentsBreaksTogetherAreAtMostTenMinutes) {
  const std::string given = Given(
      u"<speak>" + Repeated(u"word <break time=\"59s\"/> ", 100) + u"</speak>", TextMarkup::kSsml);
  int minutes_heard = 0;
  for (std::size_t at = given.find("59000ms"); at != std::string::npos;
       at = given.find("59000ms", at + 1)) {
    ++minutes_heard;
  }
  EXPECT_EQ(minutes_heard, 10);
  EXPECT_NE(given.find("<break time=\"10000ms\"/>"), std::string::npos);  // the rest of the tenth
  EXPECT_NE(given.find("<break time=\"0ms\"/>"), std::string::npos);
}

TEST(EspeakInput, EveryCharacterGivenKeepsThePositionOfTheOneItStandsFor) {
  const EspeakInput input;
  const std::u16string text = u"<speak>\U0001D41A." + Repeated(u"a&#46;", 17) + u"b</speak>";
  const WideText given = input.SafeFor(ToWideText(text), TextMarkup::kSsml);
  ASSERT_EQ(given.utf16_offsets.size(), given.text.size() + 1);
  EXPECT_EQ(given.utf16_offsets.back(), static_cast<std::int32_t>(text.size()));
  for (std::size_t i = 1; i < given.utf16_offsets.size(); ++i) {
    EXPECT_LE(given.utf16_offsets[i - 1], given.utf16_offsets[i]);
  }
  // The blank that stands for the last entity takes the entity's place.
  const std::size_t blank = given.text.rfind(U' ');
  EXPECT_EQ(text.substr(static_cast<std::size_t>(given.utf16_offsets[blank]), 5), u"&#46;");
}

}  // namespace
}  // namespace quellorn::engine
