/*
 * Checks the MP3 frame reader against streams built by hand, where each offset can be worked out,
 * and against FFmpeg on encoded files. Frame, Id3v2, Repeat and Concat assemble the streams; the
 * default frame is 208 bytes long, which explains most expected offsets. ReadMp3Frames is tested
 * on whole buffers first, with tags, garbage, truncation and noise. Its results then serve as the
 * reference for ScanMp3Stream, which gets the same bytes in small pieces and has to find the same
 * frames.
 */
#include "engine/encoding/mp3_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

#include "encoding_test_support.h"
#include "engine/encoding/audio_writer.h"
#include "engine/encoding/ffmpeg_ptr.h"

namespace quellorn::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The first three fields are raw header values, not rates, and the tests fill them by position:
// {3, 9, 0, false} is MPEG 1, 128 kbps, 44100 Hz, stereo.
struct FrameShape {
  int version_bits = 2;    // 3 MPEG 1, 2 MPEG 2, 0 MPEG 2.5
  int bit_rate_index = 8;  // 64 kbps in MPEG 2
  int rate_index = 0;      // 22050 Hz in MPEG 2
  bool mono = true;
};

// A Layer III frame with a correct header and silent (zero) content; 208 bytes by default.
Bytes Frame(const FrameShape& shape = {}, const char* info_tag = nullptr) {
  // Both tables are in kbps and indexed by the header's bit-rate field. Index 0 would make an
  // empty frame with no room for the header written below, so shapes must use 1 to 14.
  static const int kV1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int kV2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static const int kRates[] = {44100, 48000, 32000};
  bool v1 = shape.version_bits == 3;
  int rate = kRates[shape.rate_index] / (v1 ? 1 : shape.version_bits == 2 ? 2 : 4);
  int bit_rate = (v1 ? kV1 : kV2)[shape.bit_rate_index] * 1000;
  // A frame lasts 1152 samples in MPEG 1 and 576 otherwise, hence 144 or 72 bytes per bit of rate
  // over sample rate. The division rounds down, as it must for a frame without the padding bit: 72
  // * 64000 / 22050 is 208.98, so 208 bytes.
  Bytes frame(static_cast<std::size_t>((v1 ? 144 : 72) * bit_rate / rate), 0);
  frame[0] = 0xFF;
  // Sync bits, version, Layer III and "no checksum" in one byte: 0xF3 for the default shape.
  frame[1] = static_cast<std::uint8_t>(0xE0 | (shape.version_bits << 3) | (1 << 1) | 1);
  frame[2] = static_cast<std::uint8_t>((shape.bit_rate_index << 4) | (shape.rate_index << 2));
  frame[3] = shape.mono ? 0xC0 : 0x00;
  if (info_tag != nullptr) {
    // The tag sits after the 4-byte header and the side information, whose size depends on version
    // and channels: at byte 13 in the default mono frame, at byte 36 in MPEG 1 stereo.
    std::size_t at = 4 + (v1 ? (shape.mono ? 17 : 32) : (shape.mono ? 9 : 17));
    std::memcpy(frame.data() + at, info_tag, 4);
  }
  return frame;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Repeat(const Bytes& part, int times) {
  Bytes all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The size field holds four groups of 7 bits and counts the payload alone, without the 10-byte
// header or the optional 10-byte footer. A payload of 500 is stored as 0, 0, 3, 116, and the whole
// tag takes 510 bytes.
Bytes Id3v2(std::size_t payload_size, bool footer = false) {
  Bytes tag = {'I', 'D', '3', 4, 0, static_cast<std::uint8_t>(footer ? 0x10 : 0)};
  for (int shift : {21, 14, 7, 0})
    tag.push_back(static_cast<std::uint8_t>((payload_size >> shift) & 0x7F));
  // Text that looks like frames inside the tag must not be taken for audio.
  Bytes payload = Repeat(Frame(), static_cast<int>(payload_size / 208 + 1));
  // The repeated frames are always at least one byte longer than needed, so this only cuts: for
  // 500 bytes, three frames (624 bytes) are shortened.
  payload.resize(payload_size);
  tag.insert(tag.end(), payload.begin(), payload.end());
  if (footer) tag.insert(tag.end(), {'3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, 0});
  return tag;
}

std::vector<std::size_t> Offsets(const Bytes& bytes) {
  std::vector<std::size_t> offsets;
  for (const Mp3Frame& frame : ReadMp3Frames(bytes)) offsets.push_back(frame.offset);
  return offsets;
}

TEST(ReadMp3Frames, FindsEachFrameWithItsProperties) {
  const struct {
    FrameShape shape;
    std::size_t size;
    int sample_rate, channels, samples, bit_rate;
  } cases[] = {
      {{2, 8, 0, true}, 208, 22050, 1, 576, 64000},
      {{3, 9, 0, false}, 417, 44100, 2, 1152, 128000},
      {{0, 4, 0, true}, 208, 11025, 1, 576, 32000},
      {{3, 14, 1, false}, 960, 48000, 2, 1152, 320000},
  };
  for (const auto& c : cases) {
    Bytes stream = Repeat(Frame(c.shape), 3);
    std::vector<Mp3Frame> frames = ReadMp3Frames(stream);
    ASSERT_EQ(frames.size(), 3u) << c.sample_rate;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].offset, i * c.size);
      EXPECT_EQ(frames[i].size, c.size);
      EXPECT_EQ(frames[i].sample_rate, c.sample_rate);
      EXPECT_EQ(frames[i].channels, c.channels);
      EXPECT_EQ(frames[i].samples, c.samples);
      EXPECT_EQ(frames[i].bit_rate, c.bit_rate);
    }
  }
}

// The expected offsets are those of audio frames only. With a 300-byte tag and its footer, audio
// starts at 10 + 300 + 10 = 320. An information frame is dropped only as the first frame of the
// stream.
TEST(ReadMp3Frames, SkipsTagsAndInformationFrames) {
  const Bytes frame = Frame();
  const struct {
    const char* what;
    Bytes bytes;
    std::vector<std::size_t> offsets;
  } cases[] = {
      {"ID3v2 tag", Concat({Id3v2(500), Repeat(frame, 2)}), {510, 718}},
      {"ID3v2 tag with footer", Concat({Id3v2(300, true), Repeat(frame, 2)}), {320, 528}},
      {"two ID3v2 tags", Concat({Id3v2(20), Id3v2(30), frame}), {70}},
      {"Xing frame", Concat({Frame({}, "Xing"), Repeat(frame, 2)}), {208, 416}},
      {"Info frame after a tag", Concat({Id3v2(10), Frame({}, "Info"), frame}), {228}},
      {"Info in a later frame is audio", Concat({frame, Frame({}, "Info")}), {0, 208}},
      {"ID3v1 tag at the end", Concat({frame, Bytes{'T', 'A', 'G'}, Bytes(125, 0)}), {0}},
  };
  for (const auto& [what, bytes, offsets] : cases) {
    EXPECT_EQ(Offsets(bytes), offsets) << what;
  }
}

TEST(ReadMp3Frames, FindsTheStreamAgainAfterGarbage) {
  const Bytes frame = Frame();
  // Two places in here read as Layer III headers (FF FB and FF E2), and the last 0xFF touches the
  // 0xFF that starts the next real frame. A reader that trusts a lone header would lose its place.
  const Bytes garbage = {0xFF, 0xFB, 0x12, 0x00, 0xFF, 0xE2, 0x55, 0xFF};
  // This frame is valid in itself and 417 bytes long, yet it must be left out: the stream resumes
  // at 416 + 417 = 833.
  const Bytes other_rate = Frame({3, 9, 0, true});  // 44.1 kHz inside a 22 kHz stream
  Bytes free_format = frame;
  free_format[2] &= 0x0F;  // bit-rate index 0: the header gives no length
  const struct {
    const char* what;
    Bytes bytes;
    std::vector<std::size_t> offsets;
  } cases[] = {
      {"garbage first", Concat({garbage, Repeat(frame, 2)}), {8, 216}},
      {"garbage between",
       Concat({Repeat(frame, 2), garbage, Repeat(frame, 2)}),
       {0, 208, 424, 632}},
      {"another stream's frame between",
       Concat({Repeat(frame, 2), other_rate, Repeat(frame, 2)}),
       {0, 208, 833, 1041}},
      {"free-format frames", Repeat(free_format, 4), {}},
      {"a lone header followed by garbage", Concat({frame, Bytes(50, 0x11)}), {}},
  };
  for (const auto& [what, bytes, offsets] : cases) {
    EXPECT_EQ(Offsets(bytes), offsets) << what;
  }
}

TEST(ReadMp3Frames, EveryTruncationGivesTheWholeFramesOnly) {
  const Bytes stream = Concat({Id3v2(40), Repeat(Frame(), 4)});
  for (std::size_t length = 0; length <= stream.size(); ++length) {
    // A copy of exactly `length` bytes, so that a sanitizer sees any read beyond it.
    Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
    std::vector<Mp3Frame> frames = ReadMp3Frames(prefix);
    // The tag takes 50 bytes and each frame 208. A length of 257 therefore gives no frame and 258
    // gives one, and bytes of a frame that has only begun must not cost the complete one before
    // it.
    std::size_t whole = length < 50 ? 0 : (length - 50) / 208;
    ASSERT_EQ(frames.size(), whole) << length;
    for (const Mp3Frame& frame : frames) EXPECT_LE(frame.offset + frame.size, length);
  }
}

TEST(ReadMp3Frames, GarbageGivesNothingOutOfBounds) {
  EXPECT_TRUE(ReadMp3Frames({}).empty());
  EXPECT_TRUE(ReadMp3Frames(Bytes(5000, 0xFF)).empty());
  EXPECT_TRUE(ReadMp3Frames(Bytes(5000, 0x00)).empty());
  // The tag claims 2^28 - 1 bytes, far more than follow, so the frame behind its header counts as
  // tag content and is not reported.
  EXPECT_TRUE(
      ReadMp3Frames(Concat({Bytes{'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F}, Frame()}))
          .empty());
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    Bytes noise(1 + random() % 20000);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
    // Sync bytes are rare in noise; sprinkle them so that the header paths run.
    for (std::size_t i = 0; i < noise.size(); i += 1 + random() % 64) noise[i] = 0xFF;
    for (const Mp3Frame& frame : ReadMp3Frames(noise)) {
      ASSERT_LE(frame.offset + frame.size, noise.size());
    }
  }
}

// The frames found when the bytes come at most `chunk` at a time into a window of `window`.
std::vector<Mp3Frame> ScanInWindows(const Bytes& bytes, std::size_t window, std::size_t chunk) {
  std::vector<Mp3Frame> frames;
  std::size_t fed = 0;
  auto read = [&](std::uint8_t* into, std::size_t size) {
    // The smallest of the room offered, the chunk limit and what is left. Once all bytes are fed
    // this is 0, which tells the scanner that the stream has ended.
    std::size_t take = std::min({size, chunk, bytes.size() - fed});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(fed), take, into);
    fed += take;
    return take;
  };
  ScanMp3Stream(read, window, [&](const Mp3Frame& frame, std::span<const std::uint8_t> data) {
    // Frame offsets count from the start of the stream, not of the window, so the data handed over
    // can be compared with the original bytes at that offset.
    EXPECT_TRUE(std::equal(data.begin(), data.end(),
                           bytes.begin() + static_cast<std::ptrdiff_t>(frame.offset)));
    frames.push_back(frame);
  });
  return frames;
}

// Whatever the window, a stream read piece by piece gives exactly the frames of the whole:
// tags longer than a window, garbage and a stream change across window edges included.
TEST(Mp3FrameScanner, WindowsFindTheFramesOfTheWhole) {
  const Bytes frame = Frame();
  const Bytes other_rate = Frame({3, 9, 0, true});
  std::mt19937 random(11);
  Bytes noise(3000);
  // More than a third of these bytes are 0xFF, so false sync points turn up often, also near
  // window edges.
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random() % 3 == 0 ? 0xFF : random());
  const Bytes streams[] = {
      Concat({Id3v2(9000), Id3v2(20), Repeat(frame, 40), noise, Repeat(frame, 30)}),
      Concat({Frame({}, "Xing"), Repeat(frame, 20), other_rate, Repeat(frame, 20),
              Bytes{'T', 'A', 'G'}, Bytes(125, 0)}),
      Concat({noise, Repeat(Frame({3, 14, 1, false}), 12), Bytes(100, 0x11)}),
  };
  // The tightest window tried here. Paired with one-byte reads, it splits every header and frame
  // across reads.
  const std::size_t kMin = Mp3FrameScanner::kLookahead + 1;
  for (std::size_t s = 0; s < std::size(streams); ++s) {
    const std::vector<Mp3Frame> whole = ReadMp3Frames(streams[s]);
    // Two empty results would match each other and prove nothing.
    ASSERT_FALSE(whole.empty());
    for (auto [window, chunk] : {std::pair{kMin, std::size_t{1}},
                                 {kMin, std::size_t{997}},
                                 {std::size_t{5000}, std::size_t{4096}},
                                 {std::size_t{1} << 16, std::size_t{1} << 16}}) {
      SCOPED_TRACE(::testing::Message() << "stream " << s << ", window " << window);
      std::vector<Mp3Frame> pieces = ScanInWindows(streams[s], window, chunk);
      // The sizes must agree before the loop below, which indexes both lists by the same i.
      ASSERT_EQ(pieces.size(), whole.size());
      for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(pieces[i].offset, whole[i].offset);
        EXPECT_EQ(pieces[i].size, whole[i].size);
      }
    }
  }
}

// The encoder's own output, ID3v2 tag and Info frame included, read as FFmpeg reads it.
TEST(ReadMp3Frames, MatchesFfmpegOnEncodedFiles) {
  for (std::int32_t index : {0, 1, 11}) {
    test_support::TempFolder dir;
    std::string path = dir.File("speech.mp3");
    WriteAudioFile(test_support::SpeechLike(2.0), 1, index, path);
    Bytes bytes = test_support::ReadBytes(path);
    std::vector<std::size_t> ours;
    for (const Mp3Frame& frame : ReadMp3Frames(bytes)) ours.push_back(frame.size);

    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), 0);
    InputFormatContextPtr input(raw);
    PacketPtr packet(av_packet_alloc());
    std::vector<std::size_t> theirs;
    while (av_read_frame(input.get(), packet.get()) >= 0) {
      // FFmpeg's packets leave out the tag and the Info frame, as ReadMp3Frames does, so the two
      // lists of sizes can be compared entry by entry.
      theirs.push_back(static_cast<std::size_t>(packet->size));
      av_packet_unref(packet.get());
    }
    EXPECT_EQ(ours, theirs) << index;
    EXPECT_GT(ours.size(), 10u);
  }
}

}  // namespace
}  // namespace quellorn::engine
