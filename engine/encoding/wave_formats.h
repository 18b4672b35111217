#pragma once

// The audio formats the engine writes and, for each, the qualities ("wave formats") a person picks
// from. The tables are built once and never change: safe to use from several threads.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_error.h"

namespace quellorn::engine {

enum class AudioFormat { kWav = 0, kMp3 = 1, kWma = 2, kOgg = 3 };

struct WaveFormat {
  std::string name;          // for a person: "22 kHz 16 bit mono", "MP3 64 kbps 22 kHz mono"
  int sample_rate = 22050;   // Hz
  int channels = 1;          // 1 mono, 2 stereo
  int bits_per_sample = 16;  // WAV: 8 or 16; the compressed formats take 16-bit input
  int bit_rate = 0;          // MP3 and WMA, bits per second (constant bit rate)
  int vorbis_quality = 0;    // OGG: libvorbis quality level, -1 to 10
};

// The qualities of an audio-format code; empty for a code outside 0..3 (e.g. -1). The first entry
// is the one meant for speech.
const std::vector<WaveFormat>& WaveFormatsFor(std::int32_t audio_format_code);

// An audio format or quality outside the tables.
class WaveFormatError : public ArgumentError {
 public:
  using ArgumentError::ArgumentError;
};

// The qualities of a code, never empty; WaveFormatError "Audio format 7 is not one the engine
// writes (0 WAV, 1 MP3, 2 WMA, 3 OGG), so it has no wave formats" for a code outside 0..3.
const std::vector<WaveFormat>& WaveFormatsOrThrow(std::int32_t audio_format_code);

// Quality `index` of a code, -1 standing for the first; the same error for the code, and
// WaveFormatError "Wave format index 15 is out of range for MP3 (0 to 14)" for the index.
const WaveFormat& WaveFormatAt(std::int32_t audio_format_code, std::int32_t index);

// "WAV", "MP3", "WMA", "OGG" for the codes 0..3, for messages; "unknown" otherwise.
const char* AudioFormatName(std::int32_t audio_format_code);

}  // namespace quellorn::engine
