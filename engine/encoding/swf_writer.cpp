#include "engine/encoding/swf_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "engine/encoding/mp3_frames.h"
#include "engine/encoding/output_file.h"
#include "engine/engine_error.h"

namespace quellorn::engine {
namespace {

constexpr int kTagEnd = 0;
constexpr int kTagShowFrame = 1;
constexpr int kTagSetBackgroundColor = 9;
constexpr int kTagSoundStreamBlock = 19;
constexpr int kTagSoundStreamHead2 = 45;

// Streaming MP3 sound needs SWF 4; nothing later is used.
constexpr std::uint8_t kSwfVersion = 4;
// The stage of an audio-only movie, in twips (1/20 pixel): 320 × 200 pixels.
constexpr int kStageWidth = 320 * 20;
constexpr int kStageHeight = 200 * 20;
constexpr std::size_t kMaxFrameCount = std::numeric_limits<std::uint16_t>::max();

class Bytes {
 public:
  explicit Bytes(std::size_t reserve) { data_.reserve(reserve); }
  void U8(unsigned v) { data_.push_back(static_cast<std::uint8_t>(v)); }
  void U16(unsigned v) {
    U8(v & 0xFF);
    U8((v >> 8) & 0xFF);
  }
  void U32(std::uint32_t v) {
    U16(v & 0xFFFF);
    U16(v >> 16);
  }
  void Append(const std::uint8_t* p, std::size_t n) { data_.insert(data_.end(), p, p + n); }
  // A tag header: the short form holds lengths up to 62, the long form any 32-bit length.
  void Tag(int code, std::size_t length) {
    if (length < 0x3F) {
      U16(static_cast<unsigned>(code << 6) | static_cast<unsigned>(length));
    } else {
      U16(static_cast<unsigned>(code << 6) | 0x3F);
      U32(static_cast<std::uint32_t>(length));
    }
  }
  void PatchU32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::size_t size() const { return data_.size(); }
  std::vector<std::uint8_t> Take() { return std::move(data_); }

 private:
  std::vector<std::uint8_t> data_;
};

// The stage rectangle: a 5-bit field width, then Xmin, Xmax, Ymin, Ymax as signed fields of that
// width, packed most significant bit first and padded to a whole byte.
void WriteRect(Bytes& out, int width, int height) {
  constexpr int kBits = 15;  // enough for 320 × 200 pixels in twips, sign bit included
  static_assert(kStageWidth < (1 << (kBits - 1)) && kStageHeight < (1 << (kBits - 1)));
  unsigned pending = 0;  // bits not yet written, at most 7 plus one field
  int pending_bits = 0;
  auto put = [&](unsigned value, int bits) {
    pending = (pending << bits) | (value & ((1u << bits) - 1));
    pending_bits += bits;
    while (pending_bits >= 8) {
      pending_bits -= 8;
      out.U8((pending >> pending_bits) & 0xFF);
    }
  };
  put(kBits, 5);
  for (int value : {0, width, 0, height}) put(static_cast<unsigned>(value), kBits);
  if (pending_bits > 0) put(0, 8 - pending_bits);
}

// SWF's two-bit rate code: 5.5, 11, 22 and 44 kHz are all it knows.
int SwfRateCode(int sample_rate) {
  switch (sample_rate) {
    case 11025:
      return 1;
    case 22050:
      return 2;
    case 44100:
      return 3;
    default:
      throw EngineError("The MP3 audio has a sample rate of " + std::to_string(sample_rate) +
                        " Hz, which an SWF file cannot carry (11025, 22050 or 44100 Hz)");
  }
}

}  // namespace

std::vector<std::uint8_t> BuildSwf(std::span<const std::uint8_t> mp3) {
  std::vector<Mp3Frame> frames = ReadMp3Frames(mp3);
  if (frames.empty()) throw EngineError("The file holds no MP3 audio frames");
  const Mp3Frame& first = frames.front();
  int rate_code = SwfRateCode(first.sample_rate);

  // One MP3 frame per SWF frame keeps sound and timeline exactly in step (22050 / 576 = 38.28125
  // frames per second is exact in SWF's 8.8 fixed point). The frame count is 16 bits, so a long
  // recording packs 2, 4, ... MP3 frames into each SWF frame; up to 8 the rate stays exact.
  std::size_t per_block = 1;
  while ((frames.size() + per_block - 1) / per_block > kMaxFrameCount) per_block *= 2;
  // A block's sample count is 16 bits too.
  if (per_block * static_cast<std::size_t>(first.samples) > 0xFFFF) {
    throw EngineError("The MP3 audio is too long for an SWF file");
  }
  std::size_t frame_count = (frames.size() + per_block - 1) / per_block;
  unsigned samples_per_block = static_cast<unsigned>(per_block) * first.samples;
  unsigned frame_rate = static_cast<unsigned>(
      (static_cast<std::uint64_t>(first.sample_rate) * 256 + samples_per_block / 2) /
      samples_per_block);  // 8.8 fixed point
  if (frame_rate == 0) frame_rate = 1;

  std::size_t audio_bytes = 0;
  for (const Mp3Frame& frame : frames) audio_bytes += frame.size;
  Bytes out(64 + audio_bytes + frame_count * 14);

  out.Append(reinterpret_cast<const std::uint8_t*>("FWS"), 3);
  out.U8(kSwfVersion);
  std::size_t length_at = out.size();
  out.U32(0);  // file length, known at the end
  WriteRect(out, kStageWidth, kStageHeight);
  out.U16(frame_rate);
  out.U16(static_cast<unsigned>(frame_count));

  out.Tag(kTagSetBackgroundColor, 3);
  out.U8(0xFF);
  out.U8(0xFF);
  out.U8(0xFF);

  // Playback and stream both as the MP3 is: rate, 16 bit, mono or stereo; compression 2 is MP3.
  unsigned type = first.channels == 2 ? 1 : 0;
  out.Tag(kTagSoundStreamHead2, 6);
  out.U8(static_cast<unsigned>(rate_code << 2) | 2u | type);
  out.U8((2u << 4) | static_cast<unsigned>(rate_code << 2) | 2u | type);
  out.U16(samples_per_block);
  out.U16(0);  // latency seek: the encoder's delay is in the audio itself

  for (std::size_t i = 0; i < frames.size(); i += per_block) {
    std::size_t end = std::min(frames.size(), i + per_block);
    std::size_t block_bytes = 0;
    unsigned block_samples = 0;
    for (std::size_t j = i; j < end; ++j) {
      block_bytes += frames[j].size;
      block_samples += static_cast<unsigned>(frames[j].samples);
    }
    out.Tag(kTagSoundStreamBlock, 4 + block_bytes);
    out.U16(block_samples);
    out.U16(0);  // seek samples: every block starts on its frame's first sample
    for (std::size_t j = i; j < end; ++j) out.Append(mp3.data() + frames[j].offset, frames[j].size);
    out.Tag(kTagShowFrame, 0);
  }
  out.Tag(kTagEnd, 0);

  if (out.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw EngineError("The MP3 audio is too long for an SWF file");
  }
  out.PatchU32(length_at, static_cast<std::uint32_t>(out.size()));
  return out.Take();
}

void ConvertMp3ToSwf(const std::string& mp3_path, const std::string& swf_path) {
  std::vector<std::uint8_t> swf;
  try {
    swf = BuildSwf(ReadWholeFile(mp3_path));
  } catch (const EngineError& error) {
    std::string message = error.what();
    if (message.rfind("Cannot ", 0) == 0) throw;
    throw EngineError("Cannot convert " + mp3_path + " to SWF: " + message);
  }
  OutputFile output(swf_path);
  output.Write(swf);
  output.Commit();
}

}  // namespace quellorn::engine
