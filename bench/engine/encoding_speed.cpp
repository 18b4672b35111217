// Measures the encoders on speech-length audio: the CPU time of each format's default quality
// through WriteAudioFile, and LAME's quality settings against each other (time, and the
// signal-to-noise ratio of the decoded result, as a stand-in for what a listener would hear).
// Usage: encoding_speed [seconds of audio, default 1180: about what text_20k.txt gives]

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/encoding/audio_writer.h"
#include "engine/encoding/ffmpeg_ptr.h"
#include "engine/encoding/wave_formats.h"
#include "tests/engine/encoding/encoding_test_support.h"

namespace quellorn::engine {
namespace {

// CPU time of this thread: the machine is shared, and wall time would measure the neighbours.
struct Clock {
  using time_point = double;
  static double now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
  }
};

double Seconds(double since) { return Clock::now() - since; }

// Raw MP3 frames of `speech` (22050 Hz mono) at LAME quality `quality` (-1: LAME's default).
std::vector<std::uint8_t> EncodeLame(const PcmAudio& speech, int quality, int bit_rate) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libmp3lame");
  CodecContextPtr context(avcodec_alloc_context3(codec));
  context->sample_rate = speech.sample_rate;
  av_channel_layout_default(&context->ch_layout, 1);
  context->sample_fmt = AV_SAMPLE_FMT_S16P;
  context->bit_rate = bit_rate;
  context->time_base = {1, speech.sample_rate};
  context->compression_level = quality;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) {
    throw std::runtime_error("LAME will not open");
  }
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  std::vector<std::uint8_t> out;
  auto drain = [&] {
    while (avcodec_receive_packet(context.get(), packet.get()) >= 0) {
      out.insert(out.end(), packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  };
  int size = context->frame_size;
  for (std::size_t at = 0; at < speech.samples.size(); at += static_cast<std::size_t>(size)) {
    frame->nb_samples = static_cast<int>(std::min<std::size_t>(size, speech.samples.size() - at));
    frame->format = AV_SAMPLE_FMT_S16P;
    av_channel_layout_default(&frame->ch_layout, 1);
    frame->sample_rate = speech.sample_rate;
    if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::runtime_error("no memory for a frame");
    std::memcpy(frame->data[0], speech.samples.data() + at, frame->nb_samples * 2);
    avcodec_send_frame(context.get(), frame.get());
    av_frame_unref(frame.get());
    drain();
  }
  avcodec_send_frame(context.get(), nullptr);
  drain();
  return out;
}

// Decoded 16-bit samples of an MP3 file.
std::vector<float> Decode(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
    throw std::runtime_error("cannot open " + path);
  }
  InputFormatContextPtr input(raw);
  avformat_find_stream_info(input.get(), nullptr);
  const AVCodec* decoder = nullptr;
  int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  CodecContextPtr context(avcodec_alloc_context3(decoder));
  avcodec_parameters_to_context(context.get(), input->streams[index]->codecpar);
  avcodec_open2(context.get(), decoder, nullptr);
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  std::vector<float> samples;
  auto drain = [&] {
    while (avcodec_receive_frame(context.get(), frame.get()) >= 0) {
      const auto* plane = reinterpret_cast<const float*>(frame->data[0]);  // mp3float: fltp
      samples.insert(samples.end(), plane, plane + frame->nb_samples);
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    avcodec_send_packet(context.get(), packet.get());
    av_packet_unref(packet.get());
    drain();
  }
  avcodec_send_packet(context.get(), nullptr);
  drain();
  return samples;
}

double SnrDbAt(const PcmAudio& original, const std::vector<float>& decoded, std::size_t delay,
               std::size_t count) {
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < count && i + delay < decoded.size(); ++i) {
    double s = original.samples[i] / 32768.0;
    double d = decoded[i + delay] - s;
    signal += s * s;
    noise += d * d;
  }
  return 10 * std::log10(signal / noise);
}

// Signal-to-noise ratio in dB of `decoded` against the first 20 s of `original`, at the encoder
// delay (found on the first second) that lines them up best.
double SnrDb(const PcmAudio& original, const std::vector<float>& decoded) {
  std::size_t window = std::min<std::size_t>(original.samples.size(), 22050);
  std::size_t best_delay = 0;
  double best = -1e9;
  for (std::size_t delay = 0; delay < 2400; ++delay) {
    double snr = SnrDbAt(original, decoded, delay, window);
    if (snr > best) best = snr, best_delay = delay;
  }
  return SnrDbAt(original, decoded, best_delay,
                 std::min<std::size_t>(original.samples.size(), 22050 * 20));
}

int Run(double seconds) {
  av_log_set_level(AV_LOG_ERROR);
  PcmAudio speech = test_support::SpeechLike(seconds);
  std::printf("%.0f s of speech-like audio at 22050 Hz (%zu samples)\n\n", seconds,
              speech.samples.size());
  test_support::TempFolder dir;

  std::printf("%-28s %10s %10s %12s\n", "format (first quality)", "cpu s", "x realtime", "bytes");
  for (std::int32_t code = 0; code <= 3; ++code) {
    std::string path = dir.File("out");
    auto start = Clock::now();
    WriteAudioFile(speech, code, 0, path);
    double took = Seconds(start);
    std::printf("%-28s %10.3f %10.0f %12zu\n", WaveFormatsFor(code)[0].name.c_str(), took,
                seconds / took, test_support::ReadBytes(path).size());
  }

  std::printf("\nLAME at 64 kbps, 22 kHz mono (first 20 s compared)\n");
  std::printf("%-22s %10s %10s %10s\n", "compression_level", "cpu s", "x realtime", "SNR dB");
  for (int quality : {-1, 0, 2, 3, 5, 7, 9}) {
    auto start = Clock::now();
    std::vector<std::uint8_t> mp3 = EncodeLame(speech, quality, 64000);
    double took = Seconds(start);
    std::string path = dir.File("lame.mp3");
    test_support::WriteBytes(path, mp3);
    std::printf("%-22s %10.3f %10.0f %10.2f\n",
                quality < 0 ? "LAME default" : std::to_string(quality).c_str(), took,
                seconds / took, SnrDb(speech, Decode(path)));
  }
  return 0;
}

}  // namespace
}  // namespace quellorn::engine

namespace {

constexpr const char* kUsage =
    "Usage: encoding_speed [seconds of audio]\n"
    "  seconds of audio: a whole number from 1 to 36000 (default: 1180, about what text_20k.txt "
    "gives)\n";

// Seconds of audio from 1 to 36000 as written; 0 for anything else.
int SecondsOf(const std::string& text) {
  if (text.empty() || text.size() > 5 || text[0] == '0' ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const int seconds = std::stoi(text);
  return seconds <= 36000 ? seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string argument = argc > 1 ? argv[1] : "1180";
  if (argument == "--help" || argument == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const int seconds = SecondsOf(argument);
  if (argc > 2 || seconds == 0) {
    const std::string problem =
        argc > 2 ? "too many arguments" : "no number of seconds: '" + argument + "'";
    std::fprintf(stderr, "encoding_speed: %s\n%s", problem.c_str(), kUsage);
    return 2;
  }
  try {
    return quellorn::engine::Run(seconds);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "encoding_speed: %s\n", error.what());
    return 1;
  }
}
