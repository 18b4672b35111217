#pragma once

// One voice of the engine's list. Immutable once the list is read; safe to share between threads.

#include <cstdint>
#include <string>
#include <string_view>

namespace quellorn::engine {

enum class SynthesizerKind : std::uint8_t { kEspeakNg = 1, kFlite = 2 };

// The voice that leads the list and that voice -1 speaks with, so that it is what a first run
// and every request without a voice of its own speak: of the English voices about as fast as
// eSpeak NG, the one a listener understands best (bench/voices measures it with a recogniser).
inline constexpr SynthesizerKind kDefaultVoiceSynthesizer = SynthesizerKind::kFlite;
inline constexpr std::string_view kDefaultVoice = "kal16";

// eSpeak NG's own default English voice: it leads eSpeak NG's voices, and is the default voice
// of a list without Flite's.
inline constexpr std::string_view kDefaultEnglishVoice = "gmw/en";

struct Voice {
  SynthesizerKind synthesizer = SynthesizerKind::kEspeakNg;
  // The synthesizer's own name for the voice: eSpeak NG's voice file ("gmw/en"), Flite's voice
  // name ("slt"). Requests carry it rather than the list index, so a worker whose list came out
  // in another order still speaks with the right voice.
  std::string identifier;
  // What a person sees in the voice list ("English (Great Britain) - eSpeak NG").
  std::string name;
  // The rate of the 16-bit mono samples it speaks, so that the encoder can be ready (and a
  // wrong output path refused) before the first sample exists.
  int sample_rate = 0;
  // Roughly how many times eSpeak NG's work a character of text costs this voice: a long text is
  // cut into pieces that much shorter, so that the pieces of a slow voice still share out finely.
  std::uint8_t cost = 1;

  friend bool operator==(const Voice&, const Voice&) = default;
};

inline bool IsDefaultVoice(const Voice& voice) {
  return voice.synthesizer == kDefaultVoiceSynthesizer && voice.identifier == kDefaultVoice;
}

}  // namespace quellorn::engine
