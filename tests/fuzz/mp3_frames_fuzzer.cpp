// The MP3 frame reader of the SWF step over untrusted bytes. Any bytes: the frames it reports lie
// inside the bytes, in order, without overlap, each at a real Layer III header whose fields it
// reports truly, all of one stream. A stream built from the input (ID3v2 tag, frames of silence,
// ID3v1 tag): exactly the frames that were built.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/encoding/mp3_frames.h"
#include "tests/fuzz/fuzz_check.h"

namespace quellorn::fuzz {
namespace {

using engine::Mp3Frame;

// Kilobits per second by bit-rate index; MPEG 1 and MPEG 2 / 2.5 Layer III.
constexpr int kKbpsMpeg1[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                112, 128, 160, 192, 224, 256, 320, 0};
constexpr int kKbpsMpeg2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
// Hz by sample-rate index, for version bits 0 (MPEG 2.5), 2 (MPEG 2) and 3 (MPEG 1).
constexpr int kHz[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

// The frame that the four header bytes at `p` announce, if they are a Layer III header with a
// bit rate and a sample rate.
std::optional<Mp3Frame> ReferenceHeader(const std::uint8_t* p) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  int version = (p[1] >> 3) & 3;
  int layer = (p[1] >> 1) & 3;
  int kbps_index = p[2] >> 4;
  int hz_index = (p[2] >> 2) & 3;
  if (version == 1 || layer != 1 || kbps_index == 0 || kbps_index == 15 || hz_index == 3) {
    return std::nullopt;
  }
  Mp3Frame frame;
  frame.sample_rate = kHz[version][hz_index];
  frame.bit_rate = (version == 3 ? kKbpsMpeg1 : kKbpsMpeg2)[kbps_index] * 1000;
  frame.samples = version == 3 ? 1152 : 576;
  frame.channels = (p[3] >> 6) == 3 ? 1 : 2;
  frame.size =
      static_cast<std::size_t>((version == 3 ? 144 : 72) * frame.bit_rate / frame.sample_rate) +
      ((p[2] >> 1) & 1);
  return frame;
}

bool SameFrame(const Mp3Frame& a, const Mp3Frame& b) {
  return a.offset == b.offset && a.size == b.size && a.sample_rate == b.sample_rate &&
         a.channels == b.channels && a.samples == b.samples && a.bit_rate == b.bit_rate;
}

void CheckAnyBytes(std::span<const std::uint8_t> bytes) {
  std::vector<Mp3Frame> frames = engine::ReadMp3Frames(bytes);
  std::size_t end_of_previous = 0;
  for (const Mp3Frame& frame : frames) {
    Check(frame.offset >= end_of_previous, "frames come in order and do not overlap");
    Check(frame.offset <= bytes.size() && frame.size <= bytes.size() - frame.offset,
          "a frame lies inside the bytes");
    Check(frame.size >= 4, "a frame holds at least its header");
    std::optional<Mp3Frame> announced = ReferenceHeader(bytes.data() + frame.offset);
    Check(announced.has_value(), "a frame starts at a Layer III header");
    announced->offset = frame.offset;
    Check(SameFrame(frame, *announced), "a frame's fields are those of its header");
    Check(
        frame.sample_rate == frames.front().sample_rate && frame.samples == frames.front().samples,
        "all frames are of the first frame's stream");
    end_of_previous = frame.offset + frame.size;
  }

  // Read through the smallest window, in pieces whose size the input picks, the stream gives the
  // same frames: a window's edge must never change a decision.
  const std::size_t chunk = 1 + (bytes.empty() ? 0 : bytes[bytes.size() / 2] % 700);
  std::size_t fed = 0;
  std::size_t found = 0;
  engine::ScanMp3Stream(
      [&](std::uint8_t* into, std::size_t size) {
        std::size_t take = std::min({size, chunk, bytes.size() - fed});
        std::copy_n(bytes.data() + fed, take, into);
        fed += take;
        return take;
      },
      engine::Mp3FrameScanner::kLookahead + 1,
      [&](const Mp3Frame& frame, std::span<const std::uint8_t>) {
        Check(found < frames.size() && SameFrame(frame, frames[found]),
              "a window finds the frames of the whole");
        ++found;
      });
  Check(found == frames.size(), "a window finds every frame of the whole");
}

void CheckBuiltStream(FuzzedDataProvider& input) {
  std::vector<std::uint8_t> bytes;
  if (input.ConsumeBool()) {
    // An ID3v2 tag: its size in four 7-bit groups, optionally followed by a footer.
    std::uint32_t size = input.ConsumeIntegralInRange<std::uint32_t>(0, 600);
    bool footer = input.ConsumeBool();
    std::uint8_t tag[10] = {'I',
                            'D',
                            '3',
                            4,
                            0,
                            static_cast<std::uint8_t>(footer ? 0x10 : 0),
                            static_cast<std::uint8_t>(size >> 21 & 0x7F),
                            static_cast<std::uint8_t>(size >> 14 & 0x7F),
                            static_cast<std::uint8_t>(size >> 7 & 0x7F),
                            static_cast<std::uint8_t>(size & 0x7F)};
    bytes.insert(bytes.end(), std::begin(tag), std::end(tag));
    bytes.resize(bytes.size() + size + (footer ? 10 : 0), 0);
  }
  bytes.resize(bytes.size() + input.ConsumeIntegralInRange<std::size_t>(0, 16), 0);

  static constexpr int kVersions[] = {0, 2, 3};
  int version = kVersions[input.ConsumeIntegralInRange<int>(0, 2)];
  int hz_index = input.ConsumeIntegralInRange<int>(0, 2);
  std::vector<Mp3Frame> built;
  int count = input.ConsumeIntegralInRange<int>(1, 12);
  for (int i = 0; i < count; ++i) {
    std::uint8_t header[4] = {
        0xFF,
        static_cast<std::uint8_t>(0xE0 | version << 3 | 1 << 1 | (input.ConsumeBool() ? 1 : 0)),
        static_cast<std::uint8_t>(input.ConsumeIntegralInRange<int>(1, 14) << 4 | hz_index << 2 |
                                  (input.ConsumeBool() ? 2 : 0) | (input.ConsumeBool() ? 1 : 0)),
        input.ConsumeIntegral<std::uint8_t>()};
    std::optional<Mp3Frame> frame = ReferenceHeader(header);
    Check(frame.has_value(), "the built header is a Layer III header");
    frame->offset = bytes.size();
    built.push_back(*frame);
    bytes.insert(bytes.end(), std::begin(header), std::end(header));
    bytes.resize(frame->offset + frame->size, 0);  // silence: no byte of it can look like a sync
  }
  if (input.ConsumeBool()) {
    const std::uint8_t tag[3] = {'T', 'A', 'G'};
    bytes.insert(bytes.end(), std::begin(tag), std::end(tag));
    bytes.resize(bytes.size() + 125, 0);
  }

  std::vector<Mp3Frame> frames = engine::ReadMp3Frames(bytes);
  Check(frames.size() == built.size(), "every built frame is found, and nothing else");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Check(SameFrame(frames[i], built[i]), "a found frame is the frame that was built");
  }
  CheckAnyBytes(bytes);
}

}  // namespace
}  // namespace quellorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A first byte "B" asks for a built stream, described by the bytes after it.
  if (size > 0 && data[0] == 'B') {
    FuzzedDataProvider input(data + 1, size - 1);
    quellorn::fuzz::CheckBuiltStream(input);
  } else {
    quellorn::fuzz::CheckAnyBytes(std::span<const std::uint8_t>(data, size));
  }
  return 0;
}
