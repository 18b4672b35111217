#include "engine/synthesis/worker/espeak_synthesizer.h"

#include <espeak-ng/speak_lib.h>
#include <sonic.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include "engine/engine_error.h"
#include "engine/synthesis/speaking_rate.h"
#include "engine/text/characters.h"
#include "engine/text/sentences.h"

namespace quellorn::engine {
namespace {

// eSpeak NG ends a clause at a line break only when the line is shorter than this; every line
// break is a pause here, so every line is "short".
constexpr int kEveryLineEndsAClause = 1 << 30;

struct SonicDeleter {
  void operator()(sonicStreamStruct* stream) const { sonicDestroyStream(stream); }
};
using SonicStream = std::unique_ptr<sonicStreamStruct, SonicDeleter>;

// What one Speak call shares with eSpeak NG's callback. The callback must not throw into
// eSpeak NG: it keeps the first failure and asks eSpeak NG to stop.
class SpeakSession {
 public:
  // `stretch` (when given) slows eSpeak NG's speech down by `slowing`.
  // `marks`: an SSML document's, which eSpeak NG knows by their places in it.
  SpeakSession(const WideText& wide, std::u16string_view text, bool plain,
               std::span<const EspeakMark> marks, std::int32_t speak_until, int sample_rate,
               SpeechOutput& output, SonicStream stretch, double slowing)
      : wide_(wide),
        text_(text),
        plain_(plain),
        marks_(marks),
        speak_until_(speak_until),
        sample_rate_(sample_rate),
        slowing_(slowing),
        output_(output),
        stretch_(std::move(stretch)) {}

  int OnSynth(short* samples, int count, const espeak_EVENT* events) {
    if (stopped_) return 1;
    try {
      // The eSpeak NG samples to keep in all, once the first word past speak_until_ shows where
      // its sound begins.
      std::optional<std::int64_t> keep_in_all;
      for (const espeak_EVENT* event = events; event->type != espeakEVENT_LIST_TERMINATED;
           ++event) {
        // Only a piece has a next one to stop at: eSpeak NG counts an SSML alias's characters
        // on from where it stands, so a long one reaches past the end of its document.
        bool beyond = speak_until_ < static_cast<std::int32_t>(text_.size()) &&
                      Span(event->text_position, 0).start >= speak_until_;
        if (beyond && event->type == espeakEVENT_WORD && event->text_position > 0) {
          keep_in_all = std::int64_t{event->audio_position} * sample_rate_ / 1000;
          break;
        }
        if (beyond) continue;
        if (event->type == espeakEVENT_SENTENCE) {
          FlushSentence();
          const TextSpan at = Span(event->text_position, 0);
          MarksBefore(at.start, SampleAt(*event));
          pending_sentence_ = {SynthesisEvent::Kind::kSentence, at, SampleAt(*event)};
          has_sentence_ = true;
        } else if (event->type == espeakEVENT_WORD && event->text_position > 0 &&
                   event->length > 0) {
          // Now and then eSpeak NG reports a word of no length at position 0 after a
          // clause's pause: it names no word of the text.
          Word({SynthesisEvent::Kind::kWord, Span(event->text_position, event->length),
                SampleAt(*event)});
        } else if (event->type == espeakEVENT_MARK && event->id.name != nullptr) {
          MarkReached(event->id.name, SampleAt(*event));
        }
      }
      if (samples != nullptr && count > 0) {
        std::int64_t keep = count;
        if (keep_in_all) keep = std::clamp<std::int64_t>(*keep_in_all - received_, 0, count);
        received_ += count;
        if (keep > 0) Audio(samples, static_cast<std::size_t>(keep));
      }
      if (keep_in_all) {
        stopped_ = true;
        return 1;
      }
      return 0;
    } catch (...) {
      failure_ = std::current_exception();
      return 1;
    }
  }

  bool Stopped() const { return stopped_; }

  void Finish() {
    if (failure_) std::rethrow_exception(failure_);
    // The marks eSpeak NG never reached are heard where its speech ends.
    if (!stopped_) MarksBefore(std::numeric_limits<std::int32_t>::max(), EndSample());
    FlushSentence();
    if (stretch_) {
      sonicFlushStream(stretch_.get());
      DrainStretch();
    }
  }

 private:
  // eSpeak NG counts characters from 1; the events speak of UTF-16 units from 0.
  // A word that a lexicon put in place of the text's own is given as that word: every character
  // of what was put in stands where the word begins, so its span runs on to the next character
  // that stands anywhere else.
  TextSpan Span(int position, int length) const {
    auto characters = static_cast<int>(wide_.text.size());
    int first = std::clamp(position - 1, 0, characters);
    int last = std::clamp(first + std::max(length, 0), first, characters);
    const std::int32_t start = wide_.utf16_offsets[first];
    if (length > 0) {
      while (last < characters && wide_.utf16_offsets[last] == start) ++last;
    }
    return {start, wide_.utf16_offsets[last] - start};
  }

  void Word(const SynthesisEvent& word) {
    MarksBefore(word.span.start, word.sample);
    if (!has_sentence_) {
      pending_sentence_ = {SynthesisEvent::Kind::kSentence, {word.span.start, 0}, word.sample};
      has_sentence_ = true;
    }
    // eSpeak NG says a number, and a word it spells or says by the rules of another language
    // ("déjà" in English), as several words, each reported from where the written word begins
    // or a character on ("1999", "999 ", "999 "); the words of one that a lexicon put in place of
    // a word all stand where it begins. They are one written word, reported once; a number's
    // groups are part of it ("1,000,000" is reported as "1," and ",0").
    if (last_word_) {
      TextSpan& last = pending_[*last_word_].span;
      if (word.span.start == last.start) return;
      if (word.span.start > last.start && word.span.start < last.start + last.length) {
        last.length = NumberEnd(last.start + last.length) - last.start;
        return;
      }
    }
    last_word_ = pending_.size();
    pending_.push_back(word);
  }

  // Where the digits and the digit groups of a number that go on at `at` end.
  std::int32_t NumberEnd(std::int32_t at) const {
    const auto size = static_cast<std::int32_t>(text_.size());
    auto digit = [&](std::int32_t i) {
      return i >= 0 && i < size && text_[i] >= u'0' && text_[i] <= u'9';
    };
    while (at < size) {
      const bool separator = (text_[at] == u',' || text_[at] == u'.') && digit(at - 1);
      if (!digit(at) && !(separator && digit(at + 1))) break;
      ++at;
    }
    return at;
  }

  // eSpeak NG reports a mark by the name it was given, its place in marks_. A mark it passed
  // over unreported (the words it rides on unsaid, as a fourth "w" in a row is) comes before.
  void MarkReached(std::string_view given, std::int64_t sample) {
    std::size_t index = 0;
    const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), index);
    if (error != std::errc() || end != given.data() + given.size() || index >= marks_.size()) {
      return;
    }
    while (next_mark_ <= index) Mark(next_mark_++, sample);
  }

  // The marks not yet reported whose elements end by `position`: heard before what stands there.
  void MarksBefore(std::int32_t position, std::int64_t sample) {
    while (next_mark_ < marks_.size() &&
           marks_[next_mark_].element.start + marks_[next_mark_].element.length <= position) {
      Mark(next_mark_++, sample);
    }
  }

  void Mark(std::size_t index, std::int64_t sample) {
    SynthesisEvent mark{SynthesisEvent::Kind::kMark, marks_[index].element, sample,
                        marks_[index].name};
    if (has_sentence_) {
      pending_.push_back(std::move(mark));
    } else {
      output_.EventFound(mark);
    }
  }

  // The end of the speech eSpeak NG made, as heard.
  std::int64_t EndSample() const { return std::llround(static_cast<double>(received_) * slowing_); }

  // eSpeak NG times its events in milliseconds of its own speech, before any stretching.
  std::int64_t SampleAt(const espeak_EVENT& event) const {
    return std::llround(event.audio_position * slowing_ * sample_rate_ / 1000.0);
  }

  // A sentence's length is known once its words are: it runs to the end of the last of them
  // and the punctuation that sticks to it.
  void FlushSentence() {
    if (!has_sentence_) return;
    TextSpan& sentence = pending_sentence_.span;
    std::int32_t end = sentence.start;
    // A mark may stand anywhere after it: the sentence is its words.
    for (const SynthesisEvent& event : pending_) {
      if (event.kind != SynthesisEvent::Kind::kWord) continue;
      end = std::max(end, event.span.start + event.span.length);
    }
    while (end < static_cast<std::int32_t>(text_.size()) && !IsBlank(text_[end])) ++end;
    sentence.length = end - sentence.start;
    if (plain_) AddPassedOverWords();
    output_.EventFound(pending_sentence_);
    for (const SynthesisEvent& event : pending_) output_.EventFound(event);
    pending_.clear();
    last_word_.reset();
    has_sentence_ = false;
  }

  // eSpeak NG speaks some words as one with the word before ("of the") and reports only that
  // one: the words it passed over are put in where they stand in the text, timed between the
  // words around them by their place.
  void AddPassedOverWords() {
    const TextSpan& sentence = pending_sentence_.span;
    std::vector<SynthesisEvent> merged;
    merged.reserve(pending_.size());
    std::size_t next = 0;  // the first of pending_ not yet merged
    const SynthesisEvent* before = nullptr;
    auto next_word = [&]() -> const SynthesisEvent* {
      for (std::size_t i = next; i < pending_.size(); ++i) {
        if (pending_[i].kind == SynthesisEvent::Kind::kWord) return &pending_[i];
      }
      return nullptr;
    };
    for (const Sentence& part : SplitSentences(text_.substr(sentence.start, sentence.length))) {
      for (TextSpan word : part.words) {
        word.start += sentence.start;
        while (next < pending_.size() &&
               (pending_[next].kind != SynthesisEvent::Kind::kWord ||
                pending_[next].span.start + pending_[next].span.length <= word.start)) {
          if (pending_[next].kind == SynthesisEvent::Kind::kWord) before = &pending_[next];
          merged.push_back(pending_[next++]);
        }
        const SynthesisEvent* after = next_word();
        if (after != nullptr && after->span.start < word.start + word.length) continue;
        merged.emplace_back(SynthesisEvent::Kind::kWord, word, Between(before, after, word));
      }
    }
    while (next < pending_.size()) merged.push_back(pending_[next++]);
    pending_ = std::move(merged);
  }

  std::int64_t Between(const SynthesisEvent* before, const SynthesisEvent* after,
                       const TextSpan& word) const {
    if (before == nullptr) return after != nullptr ? after->sample : pending_sentence_.sample;
    if (after == nullptr || after->span.start <= before->span.start) return before->sample;
    return before->sample + (after->sample - before->sample) * (word.start - before->span.start) /
                                (after->span.start - before->span.start);
  }

  void Audio(short* samples, std::size_t count) {
    if (!stretch_) {
      output_.AudioMade(samples, count);
      return;
    }
    sonicWriteShortToStream(stretch_.get(), samples, static_cast<int>(count));
    DrainStretch();
  }

  void DrainStretch() {
    std::vector<short> buffer(4096);
    int got;
    while ((got = sonicReadShortFromStream(stretch_.get(), buffer.data(),
                                           static_cast<int>(buffer.size()))) > 0) {
      output_.AudioMade(buffer.data(), static_cast<std::size_t>(got));
    }
  }

  const WideText& wide_;
  std::u16string_view text_;
  const bool plain_;  // no SSML, whose tags are no words
  const std::span<const EspeakMark> marks_;
  std::size_t next_mark_ = 0;  // the first of marks_ not yet reported
  const std::int32_t speak_until_;
  const int sample_rate_;
  const double slowing_;
  std::int64_t received_ = 0;  // samples eSpeak NG has made so far
  bool stopped_ = false;
  SpeechOutput& output_;
  SonicStream stretch_;
  SynthesisEvent pending_sentence_;
  bool has_sentence_ = false;
  std::vector<SynthesisEvent> pending_;   // the sentence's words and marks
  std::optional<std::size_t> last_word_;  // in pending_
  std::exception_ptr failure_;
};

// eSpeak NG's callback carries no context of ours that is sure to be set on every call, and the
// library is process-wide anyway: the one session under way is here.
SpeakSession* current_session = nullptr;

int SynthCallback(short* samples, int count, espeak_EVENT* events) {
  return current_session != nullptr ? current_session->OnSynth(samples, count, events) : 1;
}

std::string DisplayName(std::string name) {
  std::replace(name.begin(), name.end(), '|', '/');
  std::replace(name.begin(), name.end(), '_', ' ');
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name + " - eSpeak NG";
}

std::atomic<bool> started{false};

// eSpeak NG lists a voice's languages as a priority byte and a name ended by NUL each, the list
// ended by a priority of 0.
std::vector<std::string> LanguagesOf(const espeak_VOICE& voice) {
  std::vector<std::string> languages;
  if (voice.languages == nullptr) return languages;
  for (const char* at = voice.languages; *at != 0;) {
    const std::string name(at + 1);
    if (!name.empty()) languages.push_back(name);
    at += 1 + name.size() + 1;
  }
  return languages;
}

}  // namespace

EspeakSynthesizer::EspeakSynthesizer() {
  if (started.exchange(true)) throw EngineError("eSpeak NG is already running in this process");
  // Synchronous mode: espeak_Synth returns once the whole text is spoken, on this thread, with
  // no playback thread and no polling.
  sample_rate_ =
      espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (sample_rate_ <= 0) throw EngineError("eSpeak NG cannot start: its voice data is missing");
  espeak_SetSynthCallback(SynthCallback);
  // Without this callback eSpeak NG plays the file an SSML <audio> element names, read from
  // wherever the document points; with it, every <audio> is its text alternative.
  espeak_SetUriCallback([](int, const char*, const char*) { return 1; });

  for (const espeak_VOICE** voice = espeak_ListVoices(nullptr); *voice != nullptr; ++voice) {
    std::string identifier = (*voice)->identifier != nullptr ? (*voice)->identifier : "";
    if (identifier.empty() || identifier.starts_with("mb/")) continue;
    voices_.push_back(
        {SynthesizerKind::kEspeakNg, identifier, DisplayName((*voice)->name), sample_rate_});
    languages_[identifier] = LanguagesOf(**voice);
  }
  // eSpeak NG's default English voice leads, the rest follow by name: without Flite's default
  // voice it is voice 0, which the window and a first run select.
  std::sort(voices_.begin(), voices_.end(), [](const Voice& a, const Voice& b) {
    const bool a_leads = a.identifier == kDefaultEnglishVoice;
    const bool b_leads = b.identifier == kDefaultEnglishVoice;
    if (a_leads != b_leads) return a_leads;
    return a.name != b.name ? a.name < b.name : a.identifier < b.identifier;
  });
}

std::string EspeakSynthesizer::DataFolder() const {
  const char* folder = nullptr;
  espeak_Info(&folder);
  return folder != nullptr ? folder : "";
}

std::vector<std::string> EspeakSynthesizer::Languages(const std::string& identifier) const {
  const auto found = languages_.find(identifier);
  return found != languages_.end() ? found->second : std::vector<std::string>();
}

void EspeakSynthesizer::Speak(const std::string& identifier, std::int32_t rate,
                              std::u16string_view text, std::size_t speak_until, TextMarkup markup,
                              std::span<const LexiconMatch> matches, SpeechOutput& output) {
  if (identifier != current_voice_) {
    current_voice_.clear();
    if (espeak_SetVoiceByName(identifier.c_str()) != EE_OK) {
      throw EngineError("eSpeak NG cannot load the voice " + identifier);
    }
    current_voice_ = identifier;
    input_.ForVoice(identifier);
  }

  // eSpeak NG goes no slower than espeakRATE_MINIMUM words a minute; below that its slowest
  // speech is stretched further in time without changing its pitch.
  double words_per_minute = espeakRATE_NORMAL * SpeedFactor(rate);
  SonicStream stretch;
  double slowing = 1.0;
  if (words_per_minute < espeakRATE_MINIMUM) {
    stretch.reset(sonicCreateStream(sample_rate_, 1));
    const auto speed = static_cast<float>(words_per_minute / espeakRATE_MINIMUM);
    sonicSetSpeed(stretch.get(), speed);
    slowing = 1.0 / speed;
    words_per_minute = espeakRATE_MINIMUM;
  }
  espeak_SetParameter(espeakRATE, static_cast<int>(std::lround(words_per_minute)), 0);
  espeak_SetParameter(espeakLINELENGTH, kEveryLineEndsAClause, 0);

  const EspeakText prepared = input_.Prepare(ToWideText(text), markup, matches);
  const WideText& wide = prepared.wide;
  std::wstring input;
  input.reserve(wide.text.size());
  for (std::size_t i = 0; i < wide.text.size(); ++i) {
    // Every line break is one LF for eSpeak NG: CR LF would be two breaks and two pauses, a lone
    // CR (and the other breaks) none. NUL would end the text early. Each character stays one
    // character, so positions do not move.
    char32_t c = wide.text[i];
    if (c == U'\r') {
      c = i + 1 < wide.text.size() && wide.text[i + 1] == U'\n' ? U' ' : U'\n';
    } else if (c == U'\u2028' || c == U'\u2029' || c == U'\v' || c == U'\f') {
      c = U'\n';
    } else if (c == U'\0') {
      c = U' ';
    }
    input.push_back(static_cast<wchar_t>(c));
  }

  SpeakSession session(wide, text, markup == TextMarkup::kNone, prepared.marks,
                       static_cast<std::int32_t>(std::min(speak_until, text.size())), sample_rate_,
                       output, std::move(stretch), slowing);
  current_session = &session;
  const unsigned int flags = espeakCHARS_WCHAR | (markup == TextMarkup::kSsml ? espeakSSML : 0U) |
                             (prepared.phonemes ? espeakPHONEMES : 0U);
  espeak_ERROR result = espeak_Synth(input.c_str(), (input.size() + 1) * sizeof(wchar_t), 0,
                                     POS_CHARACTER, 0, flags, nullptr, nullptr);
  current_session = nullptr;
  bool stopped = session.Stopped();
  session.Finish();
  if (result != EE_OK && !stopped) throw EngineError("eSpeak NG could not speak the text");
}

}  // namespace quellorn::engine
