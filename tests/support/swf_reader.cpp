#include "tests/support/swf_reader.h"

namespace quellorn::test_support {
namespace {

using Bytes = std::span<const std::uint8_t>;

unsigned U16(Bytes b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t U32(Bytes b, std::size_t at) { return U16(b, at) | (U16(b, at + 2) << 16); }

constexpr unsigned kEnd = 0, kShowFrame = 1, kSoundStreamHead = 18, kSoundStreamBlock = 19,
                   kSoundStreamHead2 = 45;

SwfMovie Problem(SwfMovie movie, const char* problem) {
  movie.problem = problem;
  return movie;
}

}  // namespace

SwfMovie ReadSwf(Bytes b) {
  SwfMovie swf;
  if (b.size() < 9) return Problem(swf, "too short");
  swf.signature.assign(b.begin(), b.begin() + 3);
  swf.version = b[3];
  swf.file_length = U32(b, 4);
  const int bits = b[8] >> 3;
  std::size_t at = 8 + (5 + 4 * bits + 7) / 8;
  if (at + 4 > b.size()) return Problem(swf, "too short");
  swf.frame_rate = U16(b, at);
  swf.frame_count = U16(b, at + 2);
  at += 4;
  while (at + 2 <= b.size()) {
    const unsigned code = U16(b, at) >> 6;
    std::size_t length = U16(b, at) & 0x3F;
    at += 2;
    if (length == 0x3F) {
      if (at + 4 > b.size()) return Problem(swf, "tag beyond the file");
      length = U32(b, at);
      at += 4;
    }
    if (at + length > b.size()) return Problem(swf, "tag beyond the file");
    if (code == kEnd) {
      swf.ends_with_end_tag = at + length == b.size();
      return swf;
    }
    if (code == kShowFrame) ++swf.show_frames;
    if (code == kSoundStreamHead || code == kSoundStreamHead2) ++swf.stream_heads;
    if ((code == kSoundStreamHead2 || code == kSoundStreamBlock) && length < 4) {
      return Problem(swf, "sound tag too short");
    }
    if (code == kSoundStreamHead2) {
      swf.head_seen = true;
      swf.head_playback = b[at];
      swf.head_stream = b[at + 1];
      swf.head_samples_per_frame = U16(b, at + 2);
    }
    if (code == kSoundStreamBlock) {
      swf.block_samples.push_back(U16(b, at));
      swf.block_seeks.push_back(static_cast<std::int16_t>(U16(b, at + 2)));
      swf.audio.insert(swf.audio.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       b.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
    at += length;
  }
  return Problem(swf, "no End tag");
}

}  // namespace quellorn::test_support
