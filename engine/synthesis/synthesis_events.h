#pragma once

// What a synthesis reports while it runs: each sentence, then each of its words, as positions in
// UTF-16 units of the text it was given.

#include <functional>

#include "engine/synthesis/text_segments.h"

namespace quellorn::engine {

struct SynthesisEvent {
  enum class Kind { kSentence, kWord };
  Kind kind = Kind::kWord;
  TextSpan span;
};

using SynthesisEventHandler = std::function<void(const SynthesisEvent&)>;

}  // namespace quellorn::engine
