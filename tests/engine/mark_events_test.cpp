// A conversion's marks with the real voices and encoders: one for every word of the text, in
// order, each heard where its word is in the file as FFmpeg decodes it, in every format.

#include "engine/mark_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "engine/text_to_speech_engine.h"
#include "platform/com/apartment.h"
#include "platform/com/class_registry.h"
#include "platform/com/text_to_speech.h"
#include "tests/engine/encoding/encoding_test_support.h"
#include "tests/support/built_programs.h"
#include "tests/support/temp_folder.h"

namespace quellorn::engine {
namespace {

using com::ComPtr;
using com::HRESULT;

// One mark as the event delivered it. `start` and `end` are byte offsets into the UTF-8 form of
// the text, with `end` exclusive; when `visible` is 1 they count in the text without its markup.
// `time` is in milliseconds from the start of the audio. The order of the members matters, because
// MarkSink fills them by position.
struct Mark {
  std::int32_t type, start, end, time, visible;
  std::string value;
};

// Receives the engine's events and gathers the marks until a test takes them. The mutex guards the
// list, so events may arrive on a different thread from the one that calls Take.
class MarkSink : public com::ComObject<com::ITextToSpeechEvents> {
 public:
  HRESULT Invoke(std::int32_t dispatch_id, const com::DispatchArguments& arguments) override {
    // Other events are accepted and ignored, so the list holds marks and nothing else.
    if (dispatch_id != com::kDispIdTTSMark) return com::S_OK;
    EXPECT_EQ(arguments.size(), 6u);
    // The count check above does not end the call, so the value is fetched only when six arguments
    // are there. A missing or mistyped string shows up as "(no string)" in the mark.
    const auto* value =
        arguments.size() == 6 ? std::get_if<std::u16string>(&arguments[5]) : nullptr;
    std::lock_guard lock(mutex_);
    marks_.push_back({com::IntegerArgument(arguments, 0), com::IntegerArgument(arguments, 1),
                      com::IntegerArgument(arguments, 2), com::IntegerArgument(arguments, 3),
                      com::IntegerArgument(arguments, 4),
                      value != nullptr ? FromUtf16(*value) : "(no string)"});
    return com::S_OK;
  }
  // Hands over the marks and leaves the list empty, so the next conversion's marks do not mix with
  // these.
  std::vector<Mark> Take() {
    std::lock_guard lock(mutex_);
    return std::move(marks_);
  }

 private:
  std::mutex mutex_;
  std::vector<Mark> marks_;
};

// Where the first sound of a decoded file is heard, in seconds.
double Onset(const std::string& path, int sample_rate) {
  // Looks for the first sample whose magnitude exceeds 0.1, so that faint noise added by an
  // encoder does not pass for speech. The index divided by the rate gives seconds: sample 2205 at
  // 22050 Hz is 0.1 s. A silent file fails the test and yields 0.
  const std::vector<float> samples = test_support::DecodeFirstChannel(path);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > 0.1f) return static_cast<double>(i) / sample_rate;
  }
  ADD_FAILURE() << path << " is silent";
  return 0;
}

// The values of the word marks alone, in the order they were fired; sentence, SSML and end marks
// are dropped.
std::vector<std::string> WordsOf(const std::vector<Mark>& marks) {
  std::vector<std::string> words;
  for (const Mark& mark : marks) {
    if (mark.type == com::kMarkWord) words.push_back(mark.value);
  }
  return words;
}

// Runs conversions through the engine's COM interface, as a client would. The class is registered
// once for the whole suite, while each test gets its own engine object with its own sink connected
// to it.
class MarkEventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTextToSpeechEngine(
        EngineOptionsForProgramFolder(test_support::BuiltProgramsFolder() + "/"));
  }
  static void TearDownTestSuite() { RevokeTextToSpeechEngine(); }

  void SetUp() override {
    ASSERT_EQ(com::CoCreateInstance(com::CLSID_TextToSpeech, nullptr, com::CLSCTX_INPROC_SERVER,
                                    com::IID_ITextToSpeech, engine_.PutVoid()),
              com::S_OK);
    // Connects the sink through the standard COM steps: ask the engine for its container, find the
    // point for the event interface, then advise it. This has to come before the first conversion,
    // or its marks would reach nobody.
    ComPtr<com::IConnectionPointContainer> container;
    ASSERT_EQ(engine_->QueryInterface(com::IID_IConnectionPointContainer, container.PutVoid()),
              com::S_OK);
    ComPtr<com::IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(com::DIID_ITextToSpeechEvents, point.Put()),
              com::S_OK);
    std::uint32_t cookie = 0;
    ASSERT_EQ(point->Advise(sink_->GetUnknown(), &cookie), com::S_OK);
  }

  // Finds a voice by its exact name and returns the index that SetVoice takes. An unknown name
  // fails the test but still returns 0, so the test runs on with the first voice.
  std::int32_t VoiceNamed(const std::string& wanted) {
    std::int32_t count = 0;
    EXPECT_EQ(engine_->GetVoiceCount(&count), com::S_OK);
    for (std::int32_t i = 0; i < count; ++i) {
      com::BSTR name;
      EXPECT_EQ(engine_->GetVoiceName(i, &name), com::S_OK);
      if (FromUtf16(name) == wanted) return i;
    }
    ADD_FAILURE() << "no voice " << wanted;
    return 0;
  }

  // Converts with marks; the marks, or nothing when the conversion failed.
  std::vector<Mark> Convert(std::int32_t voice, std::int32_t audio_format,
                            const std::u16string& text, const std::string& path,
                            std::int32_t flags = com::kConvertWithMarks, std::int32_t rate = 0) {
    // Every setting is made anew for each call, because one engine object serves all conversions
    // of a test: a rate of -20 from one call would otherwise carry over into the next.
    EXPECT_EQ(engine_->SetAudioFormat(audio_format), com::S_OK);
    EXPECT_EQ(engine_->SetVoice(voice), com::S_OK);
    EXPECT_EQ(engine_->SetRate(rate), com::S_OK);
    EXPECT_EQ(engine_->SetWaveFormat(-1), com::S_OK);
    EXPECT_EQ(engine_->ConvertTextToFile(text, ToUtf16(path), flags), com::S_OK);
    // The marks are taken as soon as the call returns, which relies on all of them having been
    // fired by then.
    return sink_->Take();
  }

  std::string PathOf(const std::string& name) const { return temp_.path() + "/" + name; }

  // Members are destroyed in reverse order, so the apartment, declared first, outlives the COM
  // pointers below it. Moving it down would end the apartment while they still hold objects.
  com::ApartmentScope apartment_;
  test_support::TempFolder temp_{"marks"};
  ComPtr<com::ITextToSpeech> engine_;
  ComPtr<MarkSink> sink_ = com::MakeComObject<MarkSink>();
};

// Two lines with 11 and 9 words. The quotes and the é take two bytes each in UTF-8, so from the
// first of them on, byte offsets and character offsets differ and a mix-up shows.
constexpr char16_t kText[] =
    u"Hello there. This is a test of the timing of words!\r\n"
    u"A second line, with «quotes» and café, follows here.\r\n";

TEST_F(MarkEventsTest, EveryWordOfTheTextInOrderWithTimesInsideTheAudio) {
  // Two voices from different synthesizers, since each one has its own way of reporting words.
  for (const std::string voice_name :
       {"Flite kal16 (US English, male)", "English (America) - eSpeak NG"}) {
    SCOPED_TRACE(voice_name);
    const std::string path = PathOf("words.wav");
    const std::vector<Mark> marks = Convert(VoiceNamed(voice_name), 0, kText, path);
    ASSERT_FALSE(marks.empty());
    // Words come without the punctuation or quotes around them, and one that occurs twice, such as
    // "of", is marked both times.
    EXPECT_EQ(WordsOf(marks), (std::vector<std::string>{
                                  "Hello", "there",  "This", "is",    "a",       "test",   "of",
                                  "the",   "timing", "of",   "words", "A",       "second", "line",
                                  "with",  "quotes", "and",  "café",  "follows", "here"}));
    const std::string utf8 = FromUtf16(kText);
    // Each time is compared with the one before it. Starting from 0 also rules out a negative
    // first time; equal times are allowed.
    std::int32_t time = 0;
    for (const Mark& mark : marks) {
      SCOPED_TRACE(mark.value);
      EXPECT_GE(mark.time, time);
      time = mark.time;
      EXPECT_EQ(mark.visible, 0);
      if (mark.type == com::kMarkWord || mark.type == com::kMarkSentence) {
        // The offsets must cut the mark's own value out of the UTF-8 text: "Hello" is bytes 0 to
        // 5, with 5 excluded.
        EXPECT_EQ(utf8.substr(mark.start, mark.end - mark.start), mark.value);
      }
    }
    // The end mark closes the list and carries the length of the audio, to within a millisecond of
    // what the decoder finds.
    EXPECT_EQ(marks.back().type, com::kMarkEnd);
    const double seconds = test_support::ProbeFile(path).decoded_seconds;
    EXPECT_NEAR(marks.back().time, 1000 * seconds, 1);
    // A word is spoken in its place: the second line begins after a pause.
    EXPECT_GT(marks[marks.size() - 2].time, 1000 * seconds / 2);
  }
}

TEST_F(MarkEventsTest, AtEveryRateTheWordsKeepTheirShareOfTheSpeech) {
  // Rate -20 is slower than eSpeak NG goes, and is stretched after it: its times must be too.
  for (const std::string voice_name :
       {"Flite kal16 (US English, male)", "English (America) - eSpeak NG"}) {
    SCOPED_TRACE(voice_name);
    const std::int32_t voice = VoiceNamed(voice_name);
    const std::vector<Mark> normal = Convert(voice, 0, kText, PathOf("normal.wav"));
    for (std::int32_t rate : {-20, 10}) {
      SCOPED_TRACE(rate);
      const std::vector<Mark> marks =
          Convert(voice, 0, kText, PathOf("rate.wav"), com::kConvertWithMarks, rate);
      // Equal counts let the two lists be compared by index below.
      ASSERT_EQ(marks.size(), normal.size());
      // Where the second line begins, as a share of the whole: the same at any speed.
      const std::size_t second = marks.size() - 10;
      // The second line has nine words and the end mark follows them, so ten back from the end is
      // its first word, "A". Comparing the values makes sure both lists have the same word there.
      ASSERT_EQ(marks[second].value, normal[second].value);
      const double share = static_cast<double>(marks[second].time) / marks.back().time;
      const double normal_share = static_cast<double>(normal[second].time) / normal.back().time;
      // Suppose the line begins at 2 s of 4 s, a share of 0.5. If the audio were stretched to 8 s
      // and the mark stayed at 2 s, the share would be 0.25, far beyond the tolerance.
      EXPECT_NEAR(share, normal_share, 0.1);
    }
  }
}

TEST_F(MarkEventsTest, EachFormatsMarksAreWhereItsDecodedSpeechHasThem) {
  // `name` serves as the file extension and also picks out the SWF case, which needs a second
  // step.
  struct Case {
    const char* name;
    std::int32_t audio_format;
    std::int32_t flags;
  };
  const Case cases[] = {
      {"mp3", 1, com::kConvertWithMarks},
      {"ogg", 3, com::kConvertWithMarks},
      {"wma", 2, com::kConvertWithMarks},
      {"swf", 1, com::kConvertWithMarks | com::kConvertMarksForSwf},
  };
  for (const std::string voice_name :
       {"Flite kal16 (US English, male)", "English (America) - eSpeak NG"}) {
    SCOPED_TRACE(voice_name);
    const std::int32_t voice = VoiceNamed(voice_name);
    const std::string wav = PathOf("same.wav");
    // The WAV file is the reference: its marks and its first sound are what each other format is
    // measured against.
    const std::vector<Mark> heard = Convert(voice, 0, kText, wav);
    const double wav_onset = Onset(wav, test_support::ProbeFile(wav).sample_rate);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // An SWF movie is made from an MP3, so that case first writes "same.swf.mp3" and then
      // converts it to "same.swf". The test for flags of 1 relies on kConvertWithMarks being 1:
      // the other cases must write straight to `path`, which is the file decoded below.
      std::string path = PathOf(std::string("same.") + c.name);
      const std::vector<Mark> marks =
          Convert(voice, c.audio_format, kText, c.flags == 1 ? path : path + ".mp3", c.flags);
      if (std::string(c.name) == "swf") {
        ASSERT_EQ(engine_->ConvertMp3ToSwf(ToUtf16(path + ".mp3"), ToUtf16(path), 0), com::S_OK);
      }
      // How much later this file is heard than the WAV file: every mark is that much later,
      // though none before the file's start.
      const double lag = Onset(path, test_support::ProbeFile(path).sample_rate) - wav_onset;
      ASSERT_EQ(marks.size(), heard.size());
      // Leaves out the last mark, which tells the length of the audio and not the place of a
      // sound.
      for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
        SCOPED_TRACE(heard[i].value);
        // A word at 500 ms in the WAV file is expected at 550 ms when this file is heard 0.05 s
        // later. With a lag of -0.03 s, one at 10 ms would come out at -20 and is expected at 0.
        EXPECT_NEAR(marks[i].time, std::max(0.0, heard[i].time + 1000 * lag), 2.0);
      }
    }
  }
}

TEST_F(MarkEventsTest, SsmlMarksAndHtmlWordsStandWhereTheyAre) {
  const std::u16string ssml =
      u"<speak>First words.<mark name=\"middle\"/> <break time=\"1s\"/>Then more.</speak>";
  for (const std::string voice_name :
       {"Flite kal16 (US English, male)", "English (America) - eSpeak NG"}) {
    SCOPED_TRACE(voice_name);
    const std::vector<Mark> marks = Convert(VoiceNamed(voice_name), 0, ssml, PathOf("m.wav"));
    std::optional<Mark> middle;
    std::int32_t words_before = 0;
    std::int32_t then = 0;
    for (const Mark& mark : marks) {
      if (mark.type == com::kMarkSsml) middle = mark;
      // Updated until the SSML mark turns up, so it ends as the time of the last word before that
      // mark.
      if (mark.type == com::kMarkWord && !middle) words_before = mark.time;
      if (mark.type == com::kMarkWord && mark.value == "Then") then = mark.time;
    }
    ASSERT_TRUE(middle.has_value());
    EXPECT_EQ(middle->value, "middle");
    // The value is the mark's name, while the offsets span the whole tag in the document.
    EXPECT_EQ(FromUtf16(ssml).substr(middle->start, middle->end - middle->start),
              "<mark name=\"middle\"/>");
    EXPECT_GE(middle->time, words_before);
    // The break is heard after the mark and before what follows it.
    EXPECT_GE(then - middle->time, 900);
  }

  const std::u16string html = u"<html><body><p>Caf\u00e9 <b>au</b> lait.</p></body></html>";
  const std::vector<Mark> marks =
      Convert(VoiceNamed("English (America) - eSpeak NG"), 0, html, PathOf("h.wav"));
  EXPECT_EQ(WordsOf(marks), (std::vector<std::string>{"Café", "au", "lait"}));
  // Holds for every mark of an HTML conversion, the end mark included.
  for (const Mark& mark : marks) EXPECT_EQ(mark.visible, 1);
  // Offsets in the visible text "Café au lait.", as UTF-8.
  ASSERT_GE(marks.size(), 4u);
  // "Caf" is 3 bytes, é is 2 and the space is 1, which makes 6. Index 2 counts on exactly one mark
  // that is not a word coming before "au".
  EXPECT_EQ(marks[2].start, 6);  // "au", after the two bytes of é
}

// Flite's words are found in the SSML document as it spells them, also far on, past markup
// longer than any between two words in the near look; a word it spells otherwise (a character
// reference) is placed where the one before it was, and so has that one's value.
TEST_F(MarkEventsTest, FliteSsmlWordsStandWhereTheDocumentHasThem) {
  // The reference &#116; stands for "t", so "two" is spoken but never written out in the document.
  // The runs of x and y sit in comments and contain none of the words searched for.
  const std::u16string ssml = u"<speak>One &#116;wo <!--" + std::u16string(6000, u'x') +
                              u"--> three <!--" + std::u16string(100, u'y') + u"--> four</speak>";
  const std::string document = FromUtf16(ssml);
  const std::vector<Mark> marks =
      Convert(VoiceNamed("Flite kal16 (US English, male)"), 0, ssml, PathOf("f.wav"));
  std::vector<std::pair<std::string, std::int32_t>> words;
  for (const Mark& mark : marks) {
    if (mark.type == com::kMarkWord) words.emplace_back(mark.value, mark.start);
  }
  // Takes the first occurrence, which is enough because each of these words is written once in the
  // document.
  const auto at = [&](const char* word) { return static_cast<std::int32_t>(document.find(word)); };
  EXPECT_EQ(
      words,
      (std::vector<std::pair<std::string, std::int32_t>>{
          {"One", at("One")}, {"One", at("One")}, {"three", at("three")}, {"four", at("four")}}));
}

TEST_F(MarkEventsTest, EspeakNgMarksEachWrittenWordOnceAndEachMarkByItsName) {
  const std::int32_t voice = VoiceNamed("English (America) - eSpeak NG");
  // eSpeak NG says a number as several words, each reported from a character of it.
  EXPECT_EQ(WordsOf(Convert(voice, 0, u"In 1999, 42 went.", PathOf("n.wav"))),
            (std::vector<std::string>{"In", "1999", "42", "went"}));
  std::vector<std::string> names;
  // The name is written with &quot; in the attribute, and the mark must carry it decoded, with
  // real quotation marks.
  for (const Mark& mark :
       Convert(voice, 0, u"<speak>a<mark name=\"&quot;q&quot;\"/> b</speak>", PathOf("q.wav"))) {
    if (mark.type == com::kMarkSsml) names.push_back(mark.value);
  }
  EXPECT_EQ(names, std::vector<std::string>{"\"q\""});
}

TEST_F(MarkEventsTest, AConversionThatAsksForNoMarksFiresNone) {
  Convert(0, 0, kText, PathOf("none.wav"), 0);
  EXPECT_TRUE(sink_->Take().empty());
}

}  // namespace
}  // namespace quellorn::engine
