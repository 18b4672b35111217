#pragma once

// Finds the audio frames of an MPEG Layer III stream in the bytes of a file. A pure function over
// untrusted bytes: it never reads outside the span, whatever it holds. Safe to use from several
// threads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quellorn::engine {

struct Mp3Frame {
  std::size_t offset = 0;  // of the frame header within the bytes
  std::size_t size = 0;    // header included; offset + size never exceeds the bytes
  int sample_rate = 0;     // Hz
  int channels = 0;        // 1 or 2
  int samples = 0;         // per channel: 1152 (MPEG 1) or 576 (MPEG 2 and 2.5)
  int bit_rate = 0;        // bits per second
};

// The frames of the stream, in order. An ID3v2 tag at the start and a Xing, Info or VBRI frame
// (which carries no audio) are skipped, as are garbage and a frame cut short at the end. All
// frames share the first frame's MPEG version and sample rate; frames of another stream
// interleaved with it are taken for garbage. No frame at all: an empty result.
std::vector<Mp3Frame> ReadMp3Frames(std::span<const std::uint8_t> bytes);

}  // namespace quellorn::engine
