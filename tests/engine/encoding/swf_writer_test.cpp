/*
 * Checks the making of SWF movies from MP3 audio by parsing each movie back and comparing it with
 * its source. Some tests go through files with ConvertMp3ToSwf; others hand bytes straight to
 * BuildSwf, which gives exact control over the frame count. The audio found in a movie is held
 * against the frames that ReadMp3Frames finds in the MP3, so both sides agree on what a frame is.
 * Refused inputs are judged by the error text, by the folder's entries before and after, and by
 * whether the MP3 is still held open.
 */
#include "engine/encoding/swf_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "encoding_test_support.h"
#include "engine/encoding/audio_writer.h"
#include "engine/encoding/mp3_frames.h"
#include "engine/encoding/wave_formats.h"
#include "engine/engine_error.h"
#include "tests/support/swf_reader.h"

namespace quellorn::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::ReadBytes;
using test_support::TempFolder;

using Swf = test_support::SwfMovie;

Swf ParseSwf(const Bytes& bytes) { return test_support::ReadSwf(bytes); }

// Joins just the bytes that belong to MP3 frames, using each frame's offset and size. Anything
// before, between or after the frames is left out, which makes the result what a movie's audio
// must equal byte for byte.
Bytes FramesOf(const Bytes& mp3) {
  Bytes audio;
  for (const Mp3Frame& frame : ReadMp3Frames(mp3)) {
    audio.insert(audio.end(), mp3.begin() + static_cast<std::ptrdiff_t>(frame.offset),
                 mp3.begin() + static_cast<std::ptrdiff_t>(frame.offset + frame.size));
  }
  return audio;
}

// Whether this process holds a descriptor on `path`.
bool HeldOpen(const std::string& path) {
  // On Linux each entry here is a link to what the descriptor refers to. The link text is the
  // resolved absolute path, so `path` must be absolute and free of symbolic links to match.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The overload with an error code returns an empty path on failure, so an entry that cannot be
    // read counts as no match instead of throwing.
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) return true;
  }
  return false;
}

TEST(ConvertMp3ToSwf, TimelineStreamsTheMp3FramesUnderATrueHeader) {
  // One case for each sample rate an MP3 for SWF may have. The rate code is SWF's own: 1 is 11025
  // Hz, 2 is 22050 Hz and 3 is 44100 Hz. An MP3 frame holds 1152 samples at 44100 Hz (MPEG 1) and
  // 576 at the two lower rates.
  const struct {
    std::int32_t quality;
    unsigned rate_code;
    unsigned frame_samples;
  } cases[] = {{0, 2, 576}, {1, 1, 576}, {14, 3, 1152}};
  for (const auto& [quality, rate_code, frame_samples] : cases) {
    const WaveFormat& wave = WaveFormatsFor(1)[static_cast<std::size_t>(quality)];
    SCOPED_TRACE(wave.name);
    TempFolder dir;
    WriteAudioFile(test_support::SpeechLike(3.0), 1, quality, dir.File("speech.mp3"));
    ConvertMp3ToSwf(dir.File("speech.mp3"), dir.File("speech.swf"));
    // The source must be released by the time the call returns, and the entries checked next show
    // that no temporary file stays beside the movie.
    EXPECT_FALSE(HeldOpen(dir.File("speech.mp3")));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"speech.mp3", "speech.swf"}));

    Bytes mp3 = ReadBytes(dir.File("speech.mp3"));
    Bytes bytes = ReadBytes(dir.File("speech.swf"));
    Swf swf = ParseSwf(bytes);
    // The remaining fields mean something only if the parse went through, so a problem ends the
    // test here.
    ASSERT_EQ(swf.problem, "");
    EXPECT_EQ(swf.signature, "FWS");
    EXPECT_GE(swf.version, 4);
    EXPECT_EQ(swf.file_length, bytes.size());
    EXPECT_EQ(swf.frame_count, swf.show_frames);
    EXPECT_EQ(swf.frame_count, ReadMp3Frames(mp3).size());
    EXPECT_TRUE(swf.ends_with_end_tag);
    // One MP3 frame per SWF frame, at the rate that keeps both in step.
    EXPECT_EQ(swf.frame_rate, static_cast<unsigned>(wave.sample_rate) * 256 / frame_samples);
    ASSERT_TRUE(swf.head_seen);
    unsigned stereo = wave.channels == 2 ? 1 : 0;
    // The format byte has the codec in its upper four bits, then two bits of rate, one for the
    // sample size and one for stereo. For quality 0, which is 22050 Hz mono, that is 32 + 8 + 2 +
    // 0 = 42.
    EXPECT_EQ(swf.head_stream, (2u << 4) | (rate_code << 2) | 2u | stereo);  // MP3, 16 bit
    // The playback byte has no codec: its upper four bits are reserved in the SWF format, so they
    // are masked off before the comparison.
    EXPECT_EQ(swf.head_playback & 0x0F, (rate_code << 2) | 2u | stereo);
    EXPECT_EQ(swf.head_samples_per_frame, frame_samples);
    // Every sound block must announce the samples of exactly one MP3 frame and a seek of 0; a
    // different value in any block would let sound and timeline drift apart.
    EXPECT_EQ(swf.block_samples, std::vector<unsigned>(swf.frame_count, frame_samples));
    EXPECT_EQ(swf.block_seeks, std::vector<int>(swf.frame_count, 0));
    EXPECT_EQ(swf.audio, FramesOf(mp3));

    test_support::Probe probe = test_support::ProbeFile(dir.File("speech.swf"));
    EXPECT_EQ(probe.container, "swf");
    EXPECT_EQ(probe.codec, "mp3");
    EXPECT_EQ(probe.sample_rate, wave.sample_rate);
    EXPECT_EQ(probe.channels, wave.channels);
    // MP3 audio comes in whole frames and the codec adds some samples of its own, so the length is
    // compared with a tolerance.
    EXPECT_NEAR(probe.decoded_seconds, 3.0, 0.15);
  }
}

// An empty PcmAudio still goes through the MP3 writer first, so this covers whatever that writer
// makes of no samples. The test sets no frame count; it asks for a consistent header and less than
// 0.2 s of sound.
TEST(ConvertMp3ToSwf, EmptySpeechStillMakesAMovie) {
  TempFolder dir;
  WriteAudioFile(PcmAudio{}, 1, 0, dir.File("empty.mp3"));
  ConvertMp3ToSwf(dir.File("empty.mp3"), dir.File("empty.swf"));
  Bytes bytes = ReadBytes(dir.File("empty.swf"));
  Swf swf = ParseSwf(bytes);
  EXPECT_EQ(swf.problem, "");
  EXPECT_EQ(swf.file_length, bytes.size());
  EXPECT_EQ(swf.frame_count, swf.show_frames);
  EXPECT_LT(test_support::ProbeFile(dir.File("empty.swf")).decoded_seconds, 0.2);
}

// The frame count is 16 bits: more MP3 frames than that must share SWF frames, not wrap around.
TEST(BuildSwf, LongAudioPacksSeveralMp3FramesIntoEachSwfFrame) {
  Bytes frame = {0xFF, 0xF3, 0x10, 0xC0};  // MPEG 2, 8 kbps, 22050 Hz, mono: 26 bytes
  // The size follows from the header: 72 * 8000 / 22050 is 26.1, and without the padding bit the
  // frame is 26 bytes.
  frame.resize(26, 0);
  Bytes mp3;
  mp3.reserve(frame.size() * 70000);
  for (int i = 0; i < 70000; ++i) mp3.insert(mp3.end(), frame.begin(), frame.end());
  Bytes bytes = BuildSwf(mp3);
  Swf swf = ParseSwf(bytes);
  ASSERT_EQ(swf.problem, "");
  EXPECT_EQ(swf.file_length, bytes.size());
  // 70000 frames do not fit below the 16-bit limit of 65535, but two to each SWF frame give 35000.
  EXPECT_EQ(swf.frame_count, 35000u);
  EXPECT_EQ(swf.show_frames, 35000u);
  // The rate is in 1/256 of a frame per second. With 2 * 576 = 1152 samples in each SWF frame it
  // is 22050 * 256 / 1152 = 4900, about 19.1 frames per second, half of what one MP3 frame each
  // would need.
  EXPECT_EQ(swf.frame_rate, 22050u * 256 / 1152);
  EXPECT_EQ(swf.head_samples_per_frame, 1152u);
  EXPECT_EQ(swf.block_samples, std::vector<unsigned>(35000, 1152));
  // The source is nothing but frames, so the movie's audio must equal it whole, with none lost or
  // repeated where two share a block.
  EXPECT_EQ(swf.audio, mp3);
}

// The file is read through a window, twice; the movie is the one made from the whole bytes.
TEST(ConvertMp3ToSwf, AnMp3ManyWindowsLongGivesTheMovieOfTheWhole) {
  Bytes frame = {0xFF, 0xF3, 0x10, 0xC0};  // 26 bytes each: 1.8 MB, some 7 windows
  frame.resize(26, 0);
  Bytes mp3;
  for (int i = 0; i < 70000; ++i) mp3.insert(mp3.end(), frame.begin(), frame.end());
  TempFolder dir;
  test_support::WriteBytes(dir.File("long.mp3"), mp3);
  ConvertMp3ToSwf(dir.File("long.mp3"), dir.File("long.swf"));
  // Comparing whole movies covers the header as well, whose length and frame count depend on the
  // entire MP3.
  EXPECT_EQ(ReadBytes(dir.File("long.swf")), BuildSwf(mp3));
}

TEST(ConvertMp3ToSwf, RefusedInputsSayWhyAndWriteNothing) {
  Bytes frame_48k = {0xFF, 0xFB, 0x94, 0xC0};  // MPEG 1, 128 kbps, 48000 Hz, mono
  // 144 * 128000 / 48000 = 384 bytes for a frame of this header.
  frame_48k.resize(384, 0);
  // Two frames in a row make a proper stream, so the sample rate is the reason for the refusal and
  // not a lack of frames.
  Bytes two_48k = frame_48k;
  two_48k.insert(two_48k.end(), frame_48k.begin(), frame_48k.end());
  const struct {
    const char* what;
    Bytes content;  // empty: no MP3 file at all
    bool missing_output_folder;
    std::string message;  // after the folder
  } cases[] = {
      {"missing MP3", {}, false, "Cannot read {dir}/in.mp3: No such file or directory"},
      {"no frames", Bytes(4000, 0x42), false,
       "Cannot convert {dir}/in.mp3 to SWF: The file holds no MP3 audio frames"},
      {"48 kHz", two_48k, false,
       "Cannot convert {dir}/in.mp3 to SWF: The MP3 audio has a sample rate of 48000 Hz, which an "
       "SWF file cannot carry (11025, 22050 or 44100 Hz)"},
      {"missing output folder",
       {},
       true,
       "Cannot write {dir}/gone/out.swf: No such file or directory"},
  };
  for (const auto& [what, content, missing_output_folder, message] : cases) {
    SCOPED_TRACE(what);
    TempFolder dir;
    std::string mp3 = dir.File("in.mp3");
    if (missing_output_folder) {
      // A real MP3 leaves the missing folder as the one thing that can go wrong in this case.
      WriteAudioFile(test_support::SpeechLike(0.5), 1, 0, mp3);
    } else if (!content.empty()) {
      test_support::WriteBytes(mp3, content);
    }
    // Taken once the input is in place, so that the later comparison shows just what the
    // conversion added or removed.
    std::vector<std::string> before = dir.Entries();
    std::string swf = missing_output_folder ? dir.File("gone/out.swf") : dir.File("out.swf");
    std::string expected = message;
    // Puts the folder's real path in place of the five characters "{dir}". Each message must
    // contain them: if find came back with npos, replace would throw.
    expected.replace(expected.find("{dir}"), 5, dir.path());
    try {
      ConvertMp3ToSwf(mp3, swf);
      ADD_FAILURE() << "no error";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.what(), expected);
    }
    EXPECT_EQ(dir.Entries(), before);
    // A refusal must let go of the source too, whichever step failed.
    EXPECT_FALSE(HeldOpen(mp3));
  }
}

}  // namespace
}  // namespace quellorn::engine
