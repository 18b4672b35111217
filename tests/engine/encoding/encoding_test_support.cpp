/*
 * Generates test audio, reads audio files back through FFmpeg, and runs test code in a forked
 * process. ProbeFile and DecodeFirstChannel share one loop, Decode, which opens the file, picks
 * its best audio stream and feeds that stream's packets to the decoder, counting samples as frames
 * come out. DecodeFirstChannel hands it a callback that collects samples, ProbeFile an empty one.
 * A file that cannot be opened fails the running test there, and the caller still gets a default
 * result. RunInChild carries its answer through a pipe, since a forked child shares no memory
 * writes with its parent.
 */
#include "encoding_test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "engine/encoding/ffmpeg_ptr.h"

namespace quellorn::test_support {

namespace {
// FFmpeg's warnings about the files the tests read on purpose (gapless trimming, probing) would
// bury the test output.
const bool kQuietFfmpeg = [] {
  av_log_set_level(AV_LOG_ERROR);
  return true;
}();
}  // namespace

engine::PcmAudio SpeechLike(double seconds, int sample_rate) {
  engine::PcmAudio audio;
  audio.sample_rate = sample_rate;
  auto count = static_cast<std::size_t>(std::llround(seconds * sample_rate));
  audio.samples.resize(count);
  std::mt19937 noise_source(12345);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  double phase = 0;
  for (std::size_t i = 0; i < count; ++i) {
    double t = static_cast<double>(i) / sample_rate;
    double pitch = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
    // The phase is summed step by step because the pitch moves between 80 and 160 Hz. Computing it
    // as pitch times t would make the tone jump about as the pitch changes.
    phase += 2 * M_PI * pitch / sample_rate;
    double voice = 0;
    for (int harmonic = 1; harmonic <= 8; ++harmonic)
      voice += std::sin(harmonic * phase) / harmonic;
    double syllables = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
    // The harmonics sum to less than 2.72, so the value stays below about 16,700 in size and the
    // clamp is only a guard for the cast.
    double value = 6000 * syllables * voice + 300 * noise(noise_source);
    audio.samples[i] = static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
  }
  return audio;
}

namespace {

// Opens and decodes `path` to the end, telling `on_frame` of each decoded frame.
Probe Decode(const std::string& path, const std::function<void(const AVFrame&)>& on_frame) {
  Probe probe;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "FFmpeg cannot open " << path;
    return probe;
  }
  engine::InputFormatContextPtr input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) {
    ADD_FAILURE() << "FFmpeg finds no stream information in " << path;
    return probe;
  }
  const AVCodec* decoder = nullptr;
  int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (index < 0 || decoder == nullptr) {
    ADD_FAILURE() << "no audio stream in " << path;
    return probe;
  }
  const AVCodecParameters* parameters = input->streams[index]->codecpar;
  engine::CodecContextPtr codec(avcodec_alloc_context3(decoder));
  avcodec_parameters_to_context(codec.get(), parameters);
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0) {
    ADD_FAILURE() << "cannot open the decoder for " << path;
    return probe;
  }
  // Filled only once the decoder is open, so each early return above leaves both names empty.
  probe.container = input->iformat->name;
  probe.codec = avcodec_get_name(parameters->codec_id);
  probe.sample_rate = parameters->sample_rate;
  probe.channels = parameters->ch_layout.nb_channels;
  probe.bits_per_sample = parameters->bits_per_coded_sample;
  if (input->duration != AV_NOPTS_VALUE) {
    // FFmpeg gives the duration in microseconds: 2500000 becomes 2.5 seconds.
    probe.declared_seconds = static_cast<double>(input->duration) / AV_TIME_BASE;
  }

  engine::PacketPtr packet(av_packet_alloc());
  engine::FramePtr frame(av_frame_alloc());
  // One packet may yield no frame or several, so this takes frames until the decoder returns an
  // error code, which also covers "needs more input" and "end of stream".
  auto drain = [&] {
    while (avcodec_receive_frame(codec.get(), frame.get()) >= 0) {
      probe.decoded_samples += frame->nb_samples;
      if (on_frame) on_frame(*frame);
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == index) {
      avcodec_send_packet(codec.get(), packet.get());
      drain();
    }
    av_packet_unref(packet.get());
  }
  // A null packet tells the decoder that the input has ended, so that it releases the frames it
  // still holds back. Without it the sample count could fall short.
  avcodec_send_packet(codec.get(), nullptr);
  drain();
  if (probe.sample_rate > 0) {
    probe.decoded_seconds = static_cast<double>(probe.decoded_samples) / probe.sample_rate;
  }
  return probe;
}

}  // namespace

Probe ProbeFile(const std::string& path) { return Decode(path, {}); }

std::vector<float> DecodeFirstChannel(const std::string& path) {
  std::vector<float> samples;
  Decode(path, [&](const AVFrame& frame) {
    auto format = static_cast<AVSampleFormat>(frame.format);
    // Planar formats keep the first channel alone in plane 0. Interleaved ones mix the channels
    // there, so in stereo sample 3 of the first channel is at index 6.
    int step = av_sample_fmt_is_planar(format) ? 1 : frame.ch_layout.nb_channels;
    for (int i = 0; i < frame.nb_samples; ++i) {
      int at = i * step;
      switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_FLT:
          samples.push_back(reinterpret_cast<const float*>(frame.extended_data[0])[at]);
          break;
        case AV_SAMPLE_FMT_S16:
          samples.push_back(reinterpret_cast<const std::int16_t*>(frame.extended_data[0])[at] /
                            32768.0f);
          break;
        default:
          ADD_FAILURE() << "a decoder's sample format this test does not read";
          return;
      }
    }
  });
  return samples;
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::string RunInChild(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    try {
      report = body();
    } catch (const std::exception& error) {
      report = std::string("unexpected exception: ") + error.what();
    }
    ssize_t ignored = ::write(pipe_fds[1], report.data(), report.size());
    (void)ignored;
    ::_exit(0);  // no atexit handlers, no gtest teardown in the child
  }
  ::close(pipe_fds[1]);
  // The parent's write end has to be closed by now, or read would never report the end of the
  // pipe. Reading comes before waitpid because a child with a report larger than the pipe's buffer
  // blocks until someone reads it.
  std::string report;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A normal child leaves through _exit(0) even when its body reports a failure, so any other
  // status means that it died on the way. Text it had already sent is kept.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (child crashed)";
  return report;
}

}  // namespace quellorn::test_support
