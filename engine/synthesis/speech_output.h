#pragma once

// Where a synthesizer inside a voice worker puts what it makes: sentence and word positions (in
// UTF-16 units of the text it was given) and audio, as they come. A sentence's words follow it.

#include <cstddef>
#include <cstdint>

#include "engine/synthesis/text_segments.h"

namespace quellorn::engine {

class SpeechOutput {
 public:
  virtual ~SpeechOutput() = default;
  virtual void SentenceFound(const TextSpan& span) = 0;
  virtual void WordFound(const TextSpan& span) = 0;
  virtual void AudioMade(const std::int16_t* samples, std::size_t count) = 0;
};

}  // namespace quellorn::engine
