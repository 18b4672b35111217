#pragma once

// What the synthesis tests share: a voice's place in a pool's list by the synthesizer's own name.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/synthesis/synthesis_pool.h"

namespace quellorn::engine {

// The index of the voice `identifier` ("gmw/en", "slt"); fails the test and gives -1 without it.
inline std::int32_t FindVoice(SynthesisPool& pool, const std::string& identifier) {
  const auto& voices = pool.Voices();
  for (std::size_t i = 0; i < voices.size(); ++i) {
    if (voices[i].identifier == identifier) return static_cast<std::int32_t>(i);
  }
  ADD_FAILURE() << "no voice " << identifier;
  return -1;
}

}  // namespace quellorn::engine
