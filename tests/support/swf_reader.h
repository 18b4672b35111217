#pragma once

// What a player reads from an SWF movie that streams MP3 audio, parsed independently of the
// writer: the header, the timeline's frames and the sound stream's head and blocks. Free
// function; safe from several threads.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quellorn::test_support {

struct SwfMovie {
  std::string signature;  // "FWS" for an uncompressed movie
  int version = 0;
  std::uint32_t file_length = 0;
  unsigned frame_rate = 0;  // 8.8 fixed point
  unsigned frame_count = 0;
  unsigned show_frames = 0;
  unsigned stream_heads = 0;  // SoundStreamHead and SoundStreamHead2 tags
  bool head_seen = false;     // of SoundStreamHead2, the one the writer uses:
  unsigned head_playback = 0, head_stream = 0, head_samples_per_frame = 0;
  std::vector<unsigned> block_samples;  // per SoundStreamBlock
  std::vector<int> block_seeks;
  std::vector<std::uint8_t> audio;  // the blocks' MP3 data, concatenated
  bool ends_with_end_tag = false;   // an End tag, and nothing after it
  std::string problem;              // empty for a movie read to its End tag
};

SwfMovie ReadSwf(std::span<const std::uint8_t> bytes);

}  // namespace quellorn::test_support
