#include "engine/encoding/parallel_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace quellorn::engine {
namespace {

// Below -66 dBFS: eSpeak NG's and Flite's pauses are digital silence or close to it.
constexpr int kSilenceLevel = 16;

// A segment that finds no pause grows to this many times its least length and then ends
// wherever it is: a stretch of speech without a pause for minutes is no speech.
constexpr int kLongestSegmentFactor = 4;

void Check(int result, const char* what) {
  if (result >= 0) return;
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(result, text, sizeof text);
  throw EngineError(std::string(what) + ": " + text);
}

}  // namespace

ParallelEncoder::ParallelEncoder(EncoderFactory open_encoder, Settings settings, PacketSink sink)
    : open_encoder_(std::move(open_encoder)),
      settings_(settings),
      sink_(std::move(sink)),
      // The frames that the encoder's delay pushes out of a segment, and one more, so that its
      // look-ahead at the end sees silence too.
      silent_frames_needed_(
          (settings.delay_samples + settings.frame_samples - 1) / settings.frame_samples + 1),
      // Two segments an encoder: each has the next ready when it is done.
      most_in_flight_(2 * static_cast<std::size_t>(std::max(1, settings.threads))) {
  current_ = std::make_shared<Segment>();
  for (int i = 0; i < std::max(1, settings.threads); ++i) {
    threads_.emplace_back([this] { EncodeLoop(); });
  }
}

ParallelEncoder::~ParallelEncoder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool ParallelEncoder::Silent(const AVFrame& frame) {
  auto format = static_cast<AVSampleFormat>(frame.format);
  bool planar = av_sample_fmt_is_planar(format) != 0;
  int channels = frame.ch_layout.nb_channels;
  int planes = planar ? channels : 1;
  int per_plane = frame.nb_samples * (planar ? 1 : channels);
  for (int p = 0; p < planes; ++p) {
    const auto* samples = reinterpret_cast<const std::int16_t*>(frame.extended_data[p]);
    for (int i = 0; i < per_plane; ++i) {
      if (std::abs(samples[i]) > kSilenceLevel) return false;
    }
  }
  return true;
}

void ParallelEncoder::Add(const AVFrame& frame) {
  FramePtr copy(av_frame_clone(&frame));
  if (!copy) throw EngineError("out of memory");
  current_->frames.push_back(std::move(copy));
  current_samples_ += frame.nb_samples;
  silent_run_ = Silent(frame) ? silent_run_ + 1 : 0;
  bool long_enough = current_samples_ >= settings_.segment_samples;
  bool at_a_pause = silent_run_ >= silent_frames_needed_;
  bool too_long = current_samples_ >= kLongestSegmentFactor * settings_.segment_samples;
  if ((long_enough && at_a_pause) || too_long) Submit(false);
  WriteDone(false);
}

void ParallelEncoder::Finish() {
  Submit(true);
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (in_flight_.empty()) return;
    }
    WriteDone(true);
  }
}

void ParallelEncoder::Submit(bool last) {
  current_->last = last;
  // Never more than a few segments ahead of the file: the audio waits here, not in memory.
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (in_flight_.size() < most_in_flight_) break;
    }
    WriteDone(true);
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(current_);
    in_flight_.push_back(current_);
  }
  changed_.notify_all();
  current_ = std::make_shared<Segment>();
  current_samples_ = 0;
  silent_run_ = 0;
}

void ParallelEncoder::WriteDone(bool wait_for_head) {
  while (true) {
    std::shared_ptr<Segment> head;
    {
      std::unique_lock lock(mutex_);
      if (in_flight_.empty()) return;
      if (wait_for_head) changed_.wait(lock, [&] { return in_flight_.front()->done; });
      if (!in_flight_.front()->done) return;
      head = std::move(in_flight_.front());
      in_flight_.pop_front();
    }
    if (head->failure) {
      try {
        std::rethrow_exception(head->failure);
      } catch (const std::exception& error) {
        throw SegmentError(error.what());
      }
    }
    for (PacketPtr& packet : head->packets) {
      // One stream, one clock: each packet follows the one before.
      packet->pts = packet->dts = next_pts_;
      next_pts_ += packet->duration > 0 ? packet->duration : settings_.frame_samples;
      sink_(*packet);
    }
    wait_for_head = false;
  }
}

void ParallelEncoder::EncodeLoop() {
  while (true) {
    std::shared_ptr<Segment> segment;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      segment = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      Encode(*segment);
    } catch (...) {
      segment->failure = std::current_exception();
    }
    segment->frames.clear();
    {
      std::lock_guard lock(mutex_);
      segment->done = true;
    }
    changed_.notify_all();
  }
}

void ParallelEncoder::Encode(Segment& segment) const {
  CodecContextPtr codec = open_encoder_();
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw EngineError("out of memory");
  auto receive = [&] {
    for (;;) {
      int result = avcodec_receive_packet(codec.get(), packet.get());
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
      Check(result, "encoder");
      segment.packets.emplace_back(av_packet_clone(packet.get()));
      av_packet_unref(packet.get());
      if (!segment.packets.back()) throw EngineError("out of memory");
    }
  };
  std::int64_t pts = 0;
  for (FramePtr& frame : segment.frames) {
    frame->pts = pts;
    pts += frame->nb_samples;
    Check(avcodec_send_frame(codec.get(), frame.get()), "encoder");
    receive();
  }
  Check(avcodec_send_frame(codec.get(), nullptr), "encoder");
  receive();
  // A segment but the last keeps one packet per frame it was given: the delay's silence at its
  // start stands in for the silence at its end that the delay pushed out, and the flushed frames
  // after that would be a gap.
  if (!segment.last && segment.packets.size() > segment.frames.size()) {
    segment.packets.resize(segment.frames.size());
  }
}

}  // namespace quellorn::engine
