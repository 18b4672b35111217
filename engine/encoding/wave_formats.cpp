#include "engine/encoding/wave_formats.h"

#include <string>
#include <vector>

namespace quellorn::engine {
namespace {

std::string RateName(int sample_rate) {
  // 11025, 22050 and 44100 are known to people as 11, 22 and 44 kHz.
  return std::to_string(sample_rate / 1000) + " kHz";
}

const char* ChannelName(int channels) { return channels == 1 ? "mono" : "stereo"; }

WaveFormat Pcm(int sample_rate, int bits, int channels) {
  WaveFormat format;
  format.name =
      RateName(sample_rate) + " " + std::to_string(bits) + " bit " + ChannelName(channels);
  format.sample_rate = sample_rate;
  format.channels = channels;
  format.bits_per_sample = bits;
  return format;
}

WaveFormat Compressed(const char* prefix, int kbps, int sample_rate, int channels) {
  WaveFormat format;
  format.name = std::string(prefix) + " " + std::to_string(kbps) + " kbps " +
                RateName(sample_rate) + " " + ChannelName(channels);
  format.sample_rate = sample_rate;
  format.channels = channels;
  format.bit_rate = kbps * 1000;
  return format;
}

WaveFormat Vorbis(int quality, int sample_rate, int channels) {
  WaveFormat format;
  format.name = "OGG quality " + std::to_string(quality) + " " + RateName(sample_rate) + " " +
                ChannelName(channels);
  format.sample_rate = sample_rate;
  format.channels = channels;
  format.vorbis_quality = quality;
  return format;
}

std::vector<WaveFormat> MakeWavFormats() {
  // eSpeak NG speaks at 22050 Hz: its own rate first, so the default neither resamples nor loses
  // anything. Then every combination in ascending order, as a person scans such a list.
  std::vector<WaveFormat> formats = {Pcm(22050, 16, 1)};
  for (int rate : {8000, 11025, 16000, 22050, 32000, 44100, 48000}) {
    for (int bits : {8, 16}) {
      for (int channels : {1, 2}) {
        if (rate == 22050 && bits == 16 && channels == 1) continue;
        formats.push_back(Pcm(rate, bits, channels));
      }
    }
  }
  return formats;
}

std::vector<WaveFormat> MakeMp3Formats() {
  // Only the rates an SWF file can carry, so that every MP3 quality also serves SWF output. The
  // bit rates are those of the MPEG version each rate belongs to (MPEG 2.5, 2 and 1).
  return {
      Compressed("MP3", 64, 22050, 1),  Compressed("MP3", 16, 11025, 1),
      Compressed("MP3", 24, 11025, 1),  Compressed("MP3", 32, 11025, 1),
      Compressed("MP3", 32, 22050, 1),  Compressed("MP3", 48, 22050, 1),
      Compressed("MP3", 96, 22050, 1),  Compressed("MP3", 64, 22050, 2),
      Compressed("MP3", 128, 22050, 2), Compressed("MP3", 64, 44100, 1),
      Compressed("MP3", 128, 44100, 1), Compressed("MP3", 128, 44100, 2),
      Compressed("MP3", 192, 44100, 2), Compressed("MP3", 256, 44100, 2),
      Compressed("MP3", 320, 44100, 2),
  };
}

std::vector<WaveFormat> MakeWmaFormats() {
  // wmav2 refuses less than 24 kbps and more than 48 kHz.
  return {
      Compressed("WMA", 32, 22050, 1),  Compressed("WMA", 24, 8000, 1),
      Compressed("WMA", 24, 11025, 1),  Compressed("WMA", 24, 16000, 1),
      Compressed("WMA", 24, 22050, 1),  Compressed("WMA", 48, 22050, 1),
      Compressed("WMA", 48, 44100, 1),  Compressed("WMA", 64, 44100, 2),
      Compressed("WMA", 96, 44100, 2),  Compressed("WMA", 128, 44100, 2),
      Compressed("WMA", 128, 48000, 2), Compressed("WMA", 192, 48000, 2),
  };
}

std::vector<WaveFormat> MakeOggFormats() {
  return {
      Vorbis(3, 22050, 1), Vorbis(0, 11025, 1), Vorbis(3, 16000, 1), Vorbis(0, 22050, 1),
      Vorbis(1, 22050, 1), Vorbis(5, 22050, 1), Vorbis(3, 44100, 1), Vorbis(5, 44100, 1),
      Vorbis(3, 44100, 2), Vorbis(5, 44100, 2), Vorbis(7, 44100, 2), Vorbis(5, 48000, 2),
  };
}

}  // namespace

const std::vector<WaveFormat>& WaveFormatsFor(std::int32_t audio_format_code) {
  // Function-local statics: built once, thread-safely, on first use.
  static const std::vector<WaveFormat> kWav = MakeWavFormats();
  static const std::vector<WaveFormat> kMp3 = MakeMp3Formats();
  static const std::vector<WaveFormat> kWma = MakeWmaFormats();
  static const std::vector<WaveFormat> kOgg = MakeOggFormats();
  static const std::vector<WaveFormat> kNone;
  switch (audio_format_code) {
    case static_cast<std::int32_t>(AudioFormat::kWav):
      return kWav;
    case static_cast<std::int32_t>(AudioFormat::kMp3):
      return kMp3;
    case static_cast<std::int32_t>(AudioFormat::kWma):
      return kWma;
    case static_cast<std::int32_t>(AudioFormat::kOgg):
      return kOgg;
    default:
      return kNone;
  }
}

const std::vector<WaveFormat>& WaveFormatsOrThrow(std::int32_t audio_format_code) {
  const std::vector<WaveFormat>& formats = WaveFormatsFor(audio_format_code);
  if (formats.empty()) {
    throw WaveFormatError("Audio format " + std::to_string(audio_format_code) +
                          " is not one the engine writes (0 WAV, 1 MP3, 2 WMA, 3 OGG), so it has "
                          "no wave formats");
  }
  return formats;
}

const WaveFormat& WaveFormatAt(std::int32_t audio_format_code, std::int32_t index) {
  const std::vector<WaveFormat>& formats = WaveFormatsOrThrow(audio_format_code);
  if (index == -1) return formats.front();
  if (index < 0 || static_cast<std::size_t>(index) >= formats.size()) {
    throw WaveFormatError("Wave format index " + std::to_string(index) + " is out of range for " +
                          AudioFormatName(audio_format_code) + " (0 to " +
                          std::to_string(formats.size() - 1) + ")");
  }
  return formats[static_cast<std::size_t>(index)];
}

const char* AudioFormatName(std::int32_t audio_format_code) {
  switch (audio_format_code) {
    case static_cast<std::int32_t>(AudioFormat::kWav):
      return "WAV";
    case static_cast<std::int32_t>(AudioFormat::kMp3):
      return "MP3";
    case static_cast<std::int32_t>(AudioFormat::kWma):
      return "WMA";
    case static_cast<std::int32_t>(AudioFormat::kOgg):
      return "OGG";
    default:
      return "unknown";
  }
}

}  // namespace quellorn::engine
