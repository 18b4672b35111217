#include "engine/encoding/mp3_frames.h"

#include <cstring>
#include <optional>

namespace quellorn::engine {
namespace {

enum class MpegVersion { k1, k2, k25 };

struct Header {
  MpegVersion version;
  Mp3Frame frame;
  bool has_crc;
};

constexpr int kBitRatesV1[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                 112, 128, 160, 192, 224, 256, 320, 0};
constexpr int kBitRatesV2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
constexpr int kSampleRatesV1[3] = {44100, 48000, 32000};

// The four bytes at `p` as a Layer III frame header, if they are one. Free-format frames (bit-rate
// index 0) have no length in their header and are not taken.
std::optional<Header> ParseHeader(const std::uint8_t* p) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  int version_bits = (p[1] >> 3) & 3;
  int layer_bits = (p[1] >> 1) & 3;
  int bit_rate_index = p[2] >> 4;
  int rate_index = (p[2] >> 2) & 3;
  if (version_bits == 1 || layer_bits != 1 || bit_rate_index == 0 || bit_rate_index == 15 ||
      rate_index == 3) {
    return std::nullopt;
  }
  Header header{};
  header.version = version_bits == 3   ? MpegVersion::k1
                   : version_bits == 2 ? MpegVersion::k2
                                       : MpegVersion::k25;
  bool v1 = header.version == MpegVersion::k1;
  int divisor = v1 ? 1 : header.version == MpegVersion::k2 ? 2 : 4;
  Mp3Frame& frame = header.frame;
  frame.sample_rate = kSampleRatesV1[rate_index] / divisor;
  frame.bit_rate = (v1 ? kBitRatesV1 : kBitRatesV2)[bit_rate_index] * 1000;
  frame.samples = v1 ? 1152 : 576;
  frame.channels = ((p[3] >> 6) & 3) == 3 ? 1 : 2;
  int padding = (p[2] >> 1) & 1;
  frame.size =
      static_cast<std::size_t>(frame.samples / 8 * frame.bit_rate / frame.sample_rate + padding);
  header.has_crc = (p[1] & 1) == 0;
  return header;
}

bool SameStream(const Header& a, const Header& b) {
  return a.version == b.version && a.frame.sample_rate == b.frame.sample_rate;
}

// The header of a frame starting at `offset`, if one fits entirely in the bytes.
std::optional<Header> FrameAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
  std::optional<Header> header = ParseHeader(bytes.data() + offset);
  if (!header || header->frame.size > bytes.size() - offset) return std::nullopt;
  header->frame.offset = offset;
  return header;
}

// A lone 0xFFE bit pattern is common in garbage and in audio data; a frame counts as found only
// when the header of another frame of the same stream follows it (that frame may be cut short),
// or it ends the bytes, or an ID3v1 tag does, or too little follows to hold a header.
bool Confirmed(std::span<const std::uint8_t> bytes, const Header& header) {
  std::size_t end = header.frame.offset + header.frame.size;
  std::size_t rest = bytes.size() - end;
  if (rest < 4) return true;
  if (rest == 128 && std::memcmp(bytes.data() + end, "TAG", 3) == 0) return true;
  std::optional<Header> next = ParseHeader(bytes.data() + end);
  return next && SameStream(header, *next);
}

bool HasTag(std::span<const std::uint8_t> frame, std::size_t at, const char* tag) {
  return at <= frame.size() && frame.size() - at >= 4 &&
         std::memcmp(frame.data() + at, tag, 4) == 0;
}

// Encoders put stream information (frame count, gapless padding) into a first frame of silence.
bool IsInformationFrame(std::span<const std::uint8_t> bytes, const Header& header) {
  std::span<const std::uint8_t> frame = bytes.subspan(header.frame.offset, header.frame.size);
  bool mono = header.frame.channels == 1;
  std::size_t side_info = header.version == MpegVersion::k1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  std::size_t at = 4 + (header.has_crc ? 2 : 0) + side_info;
  return HasTag(frame, at, "Xing") || HasTag(frame, at, "Info") || HasTag(frame, 4 + 32, "VBRI");
}

// Bytes taken by ID3v2 tags at the start (several may follow each other).
std::size_t Id3v2Length(std::span<const std::uint8_t> bytes) {
  std::size_t offset = 0;
  while (bytes.size() - offset >= 10) {
    const std::uint8_t* p = bytes.data() + offset;
    if (std::memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF) break;
    if ((p[6] | p[7] | p[8] | p[9]) & 0x80) break;  // the size is 4 × 7 bits
    std::size_t size = (std::size_t{p[6]} << 21) | (std::size_t{p[7]} << 14) |
                       (std::size_t{p[8]} << 7) | std::size_t{p[9]};
    std::size_t total = 10 + size + ((p[5] & 0x10) ? 10 : 0);  // a footer repeats the header
    if (total > bytes.size() - offset) return bytes.size();
    offset += total;
  }
  return offset;
}

}  // namespace

std::vector<Mp3Frame> ReadMp3Frames(std::span<const std::uint8_t> bytes) {
  std::vector<Mp3Frame> frames;
  std::optional<Header> stream;  // the first frame, which fixes version and rate
  bool in_step = false;          // the previous frame ended where this one starts
  std::size_t offset = Id3v2Length(bytes);
  while (offset < bytes.size()) {
    std::optional<Header> header = FrameAt(bytes, offset);
    bool take = header && (!stream || SameStream(*stream, *header)) &&
                (in_step || Confirmed(bytes, *header));
    if (!take) {
      in_step = false;
      ++offset;
      continue;
    }
    bool first = !stream;
    if (first) stream = header;
    if (!(first && IsInformationFrame(bytes, *header))) frames.push_back(header->frame);
    offset += header->frame.size;
    in_step = true;
  }
  return frames;
}

}  // namespace quellorn::engine
