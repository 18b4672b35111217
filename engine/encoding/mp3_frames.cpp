#include "engine/encoding/mp3_frames.h"

#include <algorithm>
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
      static_cast<std::size_t>(frame.samples / 8) * frame.bit_rate / frame.sample_rate + padding;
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

// The length of the ID3v2 tag at the start of `bytes` (footer included), from its header alone;
// nothing when no tag begins there.
std::optional<std::size_t> Id3v2TagLength(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 10) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  if (std::memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF) return std::nullopt;
  if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return std::nullopt;  // the size is 4 × 7 bits
  std::size_t size = (std::size_t{p[6]} << 21) | (std::size_t{p[7]} << 14) |
                     (std::size_t{p[8]} << 7) | std::size_t{p[9]};
  return 10 + size + ((p[5] & 0x10) ? 10 : 0);  // a footer repeats the header
}

}  // namespace

std::vector<Mp3Frame> ReadMp3Frames(std::span<const std::uint8_t> bytes) {
  std::vector<Mp3Frame> frames;
  Mp3FrameScanner().Scan(bytes, true, [&](const Mp3Frame& frame) { frames.push_back(frame); });
  return frames;
}

// Several tags may follow each other; one longer than what is left takes the rest.
std::size_t Mp3FrameScanner::SkipTags(std::span<const std::uint8_t> window, bool last) {
  std::size_t offset = 0;
  for (;;) {
    std::size_t take = std::min(tag_left_, window.size() - offset);
    offset += take;
    tag_left_ -= take;
    if (tag_left_ > 0) return offset;
    if (window.size() - offset < 10 && !last) return offset;
    std::optional<std::size_t> tag = Id3v2TagLength(window.subspan(offset));
    if (!tag) break;
    tag_left_ = *tag;
  }
  past_tags_ = true;
  return offset;
}

std::size_t Mp3FrameScanner::Scan(std::span<const std::uint8_t> window, bool last,
                                  const FrameHandler& on_frame) {
  std::size_t offset = 0;
  if (!past_tags_) {
    offset = SkipTags(window, last);
    if (!past_tags_) return offset;
  }
  while (offset < window.size()) {
    // Short of the lookahead nothing past the window could change the decision: a frame is at
    // most 1441 bytes, and what follows it is read for 4 bytes, or 128 where a window ends.
    if (!last && window.size() - offset < kLookahead) break;
    std::optional<Header> header = FrameAt(window, offset);
    bool take = header &&
                (!stream_ || (stream_->version == static_cast<int>(header->version) &&
                              stream_->sample_rate == header->frame.sample_rate)) &&
                (in_step_ || Confirmed(window, *header));
    if (!take) {
      in_step_ = false;
      ++offset;
      continue;
    }
    bool first = !stream_;
    if (first) stream_ = Stream{static_cast<int>(header->version), header->frame.sample_rate};
    if (!(first && IsInformationFrame(window, *header))) on_frame(header->frame);
    offset += header->frame.size;
    in_step_ = true;
  }
  return offset;
}

void ScanMp3Stream(const ByteReader& read, std::size_t window, const FrameBytesHandler& on_frame) {
  std::vector<std::uint8_t> held(std::max(window, Mp3FrameScanner::kLookahead + 1));
  std::size_t used = 0;
  std::size_t base = 0;  // where held[0] stands in the stream
  Mp3FrameScanner scanner;
  for (bool last = false; !last;) {
    std::size_t got = read(held.data() + used, held.size() - used);
    used += got;
    last = got == 0;
    if (!last && used < held.size()) continue;  // a full window before each search
    std::span<const std::uint8_t> bytes(held.data(), used);
    std::size_t done = scanner.Scan(bytes, last, [&](const Mp3Frame& frame) {
      Mp3Frame in_stream = frame;
      in_stream.offset += base;
      on_frame(in_stream, bytes.subspan(frame.offset, frame.size));
    });
    std::memmove(held.data(), held.data() + done, used - done);
    used -= done;
    base += done;
  }
}

}  // namespace quellorn::engine
