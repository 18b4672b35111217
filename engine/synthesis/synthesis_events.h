#pragma once

// What a synthesis reports while it runs: each sentence, then each of its words, as positions in
// UTF-16 units of the text it was given; and the speech itself, piece by piece, as it is made.

#include <cstdint>
#include <functional>
#include <span>

#include "engine/synthesis/text_segments.h"

namespace quellorn::engine {

struct SynthesisEvent {
  enum class Kind { kSentence, kWord };
  Kind kind = Kind::kWord;
  TextSpan span;
};

using SynthesisEventHandler = std::function<void(const SynthesisEvent&)>;

// 16-bit mono samples at the voice's sample rate, in the order spoken. The span lives only for
// the call: a handler that keeps samples copies them.
using AudioHandler = std::function<void(std::span<const std::int16_t>)>;

}  // namespace quellorn::engine
