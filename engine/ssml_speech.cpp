#include "engine/ssml_speech.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "engine/synthesis/speaking_rate.h"

namespace quellorn::engine {
namespace {

// Where the words of the segments stand in the document, searched for in order. A word is
// looked for near where the last one was found, and further on only while the searches that
// went far have not yet read the document a few times over: a word the document does not spell
// as it is spoken (a character reference, an alias) would otherwise have every later one read
// the rest of the document again. Such a word is placed where the last one was.
class DocumentPositions {
 public:
  explicit DocumentPositions(std::u16string_view document)
      : document_(document), far_budget_(kFarReadings * document.size()) {}

  // Where the next <mark> element of the document stands, after the text found so far.
  TextSpan FindMark() {
    const std::size_t found = document_.find(u"<mark", cursor_);
    if (found == std::u16string_view::npos) return {static_cast<std::int32_t>(cursor_), 0};
    const std::size_t end = document_.find(u'>', found);
    cursor_ = end == std::u16string_view::npos ? document_.size() : end + 1;
    return {static_cast<std::int32_t>(found), static_cast<std::int32_t>(cursor_ - found)};
  }

  TextSpan Find(std::u16string_view segment, const TextSpan& span) {
    const std::u16string_view words =
        segment.substr(static_cast<std::size_t>(span.start), static_cast<std::size_t>(span.length));
    const std::size_t near_end =
        std::min(document_.size(), cursor_ + kNearUnits + kNearPerUnit * words.size());
    std::size_t found = Search(words, cursor_, near_end);
    if (found == std::u16string_view::npos && far_budget_ > 0) {
      const std::size_t from = near_end > words.size() ? near_end - words.size() : 0;
      far_budget_ -= std::min(far_budget_, document_.size() - from);
      found = Search(words, std::max(from, cursor_), document_.size());
    }
    if (found == std::u16string_view::npos) {
      return {static_cast<std::int32_t>(cursor_), span.length};
    }
    cursor_ = found;
    return {static_cast<std::int32_t>(found), span.length};
  }

 private:
  // How far on a word is looked for first: beyond any markup between two words but the longest.
  static constexpr std::size_t kNearUnits = 4096;
  static constexpr std::size_t kNearPerUnit = 16;
  // How many times over the searches that go further may read the document, in all.
  static constexpr std::size_t kFarReadings = 4;

  // Where `words` stands whole in [from, until), or npos.
  std::size_t Search(std::u16string_view words, std::size_t from, std::size_t until) const {
    if (from >= until) return std::u16string_view::npos;
    const std::size_t found = document_.substr(from, until - from).find(words);
    return found == std::u16string_view::npos ? found : from + found;
  }

  std::u16string_view document_;
  std::size_t cursor_ = 0;
  std::size_t far_budget_;
};

// Quieter than this is silence: about -50 dB of full scale.
constexpr int kSilentLevel = 100;

bool IsSilent(std::int16_t sample) { return sample > -kSilentLevel && sample < kSilentLevel; }

// A synthesizer begins and ends every utterance with some silence of its own. A break stands
// for the whole pause a listener hears, so the silence around it is counted into it: what ended
// the speech before it is taken off its length, and what begins the speech after it is dropped.
// Each segment's own samples are told apart, so that its events can be placed in what is heard.
class PausedAudio {
 public:
  PausedAudio(int sample_rate, const AudioHandler& on_audio)
      : sample_rate_(sample_rate), on_audio_(on_audio) {}

  void Pause(std::chrono::milliseconds pause) {
    pending_ +=
        static_cast<std::size_t>(pause.count()) * static_cast<std::size_t>(sample_rate_) / 1000;
  }

  // The samples that follow are a new segment's, counted from 0.
  void BeginSegment() {
    segment_in_ = 0;
    segment_origin_.reset();
  }

  void Audio(std::span<const std::int16_t> samples) {
    if (pending_ > 0) {
      const auto sound = std::find_if_not(samples.begin(), samples.end(), IsSilent);
      segment_in_ += static_cast<std::int64_t>(sound - samples.begin());
      if (sound == samples.end()) return;
      samples = samples.subspan(static_cast<std::size_t>(sound - samples.begin()));
      EmitPause();
    }
    if (!segment_origin_) segment_origin_ = {segment_in_, emitted_};
    segment_in_ += static_cast<std::int64_t>(samples.size());
    const auto last_sound = std::find_if_not(samples.rbegin(), samples.rend(), IsSilent);
    const auto silent_end = static_cast<std::size_t>(last_sound - samples.rbegin());
    trailing_silence_ = silent_end == samples.size() ? trailing_silence_ + silent_end : silent_end;
    Emit(samples);
  }

  // Where the current segment's sample `sample` is heard, counted from the first sample handed
  // on; a sample of the silence that was dropped is heard where the segment's sound begins.
  std::int64_t Heard(std::int64_t sample) const {
    if (!segment_origin_) return emitted_;
    return segment_origin_->second + std::max<std::int64_t>(sample - segment_origin_->first, 0);
  }

  // What has been handed on so far.
  std::int64_t Emitted() const { return emitted_; }

  void Finish() { EmitPause(); }

 private:
  void EmitPause() {
    std::size_t left = pending_ > trailing_silence_ ? pending_ - trailing_silence_ : 0;
    pending_ = 0;
    trailing_silence_ = 0;
    const std::vector<std::int16_t> block(std::min<std::size_t>(left, sample_rate_ / 10 + 1), 0);
    while (left > 0) {
      const std::size_t count = std::min(left, block.size());
      Emit(std::span<const std::int16_t>(block.data(), count));
      left -= count;
    }
  }

  void Emit(std::span<const std::int16_t> samples) {
    emitted_ += static_cast<std::int64_t>(samples.size());
    on_audio_(samples);
  }

  const int sample_rate_;
  const AudioHandler& on_audio_;
  std::size_t pending_ = 0;           // samples of pause still to come
  std::size_t trailing_silence_ = 0;  // how much silence ended the audio so far
  std::int64_t emitted_ = 0;
  std::int64_t segment_in_ = 0;  // the current segment's samples so far
  // The first of the current segment's samples handed on, and where it was heard.
  std::optional<std::pair<std::int64_t, std::int64_t>> segment_origin_;
};

}  // namespace

void SpeakSsmlSegments(SynthesisPool& pool, std::int32_t voice_index, std::int32_t rate,
                       const std::vector<SsmlSegment>& segments, std::u16string_view document,
                       const SynthesisEventHandler& on_event, const AudioHandler& on_audio) {
  const int sample_rate = pool.VoiceAt(voice_index).sample_rate;
  DocumentPositions positions(document);
  PausedAudio audio(sample_rate, on_audio);
  const AudioHandler to_audio = [&](std::span<const std::int16_t> samples) {
    audio.Audio(samples);
  };
  for (const SsmlSegment& segment : segments) {
    if (!segment.mark.empty()) {
      if (on_event) {
        on_event(
            {SynthesisEvent::Kind::kMark, positions.FindMark(), audio.Emitted(), segment.mark});
      }
      continue;
    }
    if (segment.text.empty()) {
      audio.Pause(segment.pause);
      continue;
    }
    const std::u16string text = ToUtf16(segment.text);
    // Its events are handed on once its speech is, when it is known where each is heard.
    std::vector<SynthesisEvent> events;
    auto in_document = [&](const SynthesisEvent& event) {
      if (!on_event) return;
      SynthesisEvent moved = event;
      moved.span = positions.Find(text, event.span);
      events.push_back(std::move(moved));
    };
    audio.BeginSegment();
    // Rates far beyond what a voice does are clamped by the synthesizer.
    const std::int64_t steps = std::int64_t{rate} + RateStepsFor(segment.speed);
    const auto segment_rate = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        steps, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    if (segment.phonemes.empty()) {
      pool.Synthesize(voice_index, segment_rate, text, in_document, to_audio);
    } else {
      pool.SynthesizePhonemes(voice_index, segment_rate, text, segment.phonemes, in_document,
                              to_audio);
    }
    for (SynthesisEvent& event : events) {
      event.sample = audio.Heard(event.sample);
      on_event(event);
    }
  }
  audio.Finish();
}

}  // namespace quellorn::engine
