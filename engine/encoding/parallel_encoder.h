#pragma once

// A stream of audio frames encoded in segments on several threads at once, for a codec whose
// streams can simply follow one another: MP3, whose frames each start from a bit reservoir of
// their own stream and decode alike whichever encoder made them. The packets come back in stream
// order, so one muxer writes one stream with one header that counts all of it.
//
// A segment ends only after a stretch of silence longer than the encoder's delay: a new encoder
// starts with that delay's worth of silence of its own, and the frames after the segment's audio
// (its flush) are left out, so each segment fills exactly its own frames' time and the stream is
// as long as its audio. The joins fall in the pauses between sentences, where neither the shift
// by the delay nor the fresh start can be heard.
//
// Used from one thread (the conversion's); the encoding threads are its own.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/encoding/ffmpeg_ptr.h"
#include "engine/engine_error.h"

namespace quellorn::engine {

class ParallelEncoder {
 public:
  // An encoder failed on a segment; what() says why, in FFmpeg's words.
  class SegmentError : public EngineError {
   public:
    using EngineError::EngineError;
  };

  // Opens a new encoder with the file's settings; called on the encoding threads.
  using EncoderFactory = std::function<CodecContextPtr()>;
  // Takes the packets in stream order, on the caller's thread.
  using PacketSink = std::function<void(AVPacket& packet)>;

  struct Settings {
    int threads = 2;          // encoders at work at once
    int segment_samples = 0;  // the least length of a segment
    int frame_samples = 0;    // the codec's frame size
    int delay_samples = 0;    // the codec's initial padding
  };

  ParallelEncoder(EncoderFactory open_encoder, Settings settings, PacketSink sink);
  ParallelEncoder(const ParallelEncoder&) = delete;
  ParallelEncoder& operator=(const ParallelEncoder&) = delete;
  ~ParallelEncoder();

  // The next frame of the stream, 16-bit samples, full-sized but for the last. Passes the
  // packets of the segments that are done on to the sink. Throws what an encoder threw.
  void Add(const AVFrame& frame);
  // Encodes what is left and passes every packet on.
  void Finish();

  // Whether a frame is silent enough for a join.
  static bool Silent(const AVFrame& frame);

 private:
  struct Segment {
    std::vector<FramePtr> frames;
    bool last = false;
    bool done = false;
    std::vector<PacketPtr> packets;
    std::exception_ptr failure;
  };

  void Submit(bool last);
  void WriteDone(bool wait_for_head);
  void EncodeLoop();
  void Encode(Segment& segment) const;

  const EncoderFactory open_encoder_;
  const Settings settings_;
  const PacketSink sink_;
  const int silent_frames_needed_;
  const std::size_t most_in_flight_;

  std::shared_ptr<Segment> current_;
  int current_samples_ = 0;
  int silent_run_ = 0;  // silent frames at the current segment's end
  std::int64_t next_pts_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Segment>> queue_;      // waiting for an encoder
  std::deque<std::shared_ptr<Segment>> in_flight_;  // submitted, in stream order
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: they end before the rest goes
};

}  // namespace quellorn::engine
