#pragma once

// Speech held whole: 16-bit signed mono samples at the synthesizer's own rate. Conversions never
// hold it so (their speech passes in pieces); tools and tests use it for short texts. Resampling
// to the chosen wave format is the encoders' work.

#include <cstdint>
#include <vector>

namespace quellorn::engine {

struct PcmAudio {
  int sample_rate = 22050;
  std::vector<std::int16_t> samples;
};

}  // namespace quellorn::engine
