#pragma once

// What the encoding tests share: generated speech-like audio, FFmpeg's view of a
// written file, and running a piece of a test in a forked child.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/pcm.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_folder.h"

namespace quellorn::test_support {

// `seconds` of a voice-like signal (a gliding tone with harmonics, syllable-rate loudness and some
// noise), deterministic for the same arguments.
engine::PcmAudio SpeechLike(double seconds, int sample_rate = 22050);

// What FFmpeg reads from a file: container and codec names, and the stream decoded to the end.
struct Probe {
  std::string container;  // "wav", "mp3", "asf", "ogg", "swf"
  std::string codec;      // "pcm_s16le", "mp3", "wmav2", "vorbis", ...
  int sample_rate = 0;
  int channels = 0;
  int bits_per_sample = 0;
  std::int64_t decoded_samples = 0;  // per channel
  double decoded_seconds = 0;
  double declared_seconds = 0;  // what the container says of its length, as ffprobe shows it
};
// Fails the running test (and returns a Probe with empty names) if FFmpeg cannot read the file.
Probe ProbeFile(const std::string& path);

// The first channel of a file decoded whole, as FFmpeg's decoder gives it (a gapless MP3
// without its encoder's delay and padding), from -1 to 1.
std::vector<float> DecodeFirstChannel(const std::string& path);

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Runs `body` in a forked child and returns what it reported: "" for success, else its text. A
// child that crashes reports that. "skip: ..." asks the caller to skip.
std::string RunInChild(const std::function<std::string()>& body);

}  // namespace quellorn::test_support
