#pragma once

// One owning pointer type per FFmpeg object, each freed by FFmpeg's own function. Plain ownership,
// no shared state: as thread-safe as the object they hold.

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace quellorn::engine {

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ResamplerDeleter {
  void operator()(SwrContext* resampler) const { swr_free(&resampler); }
};
struct FormatContextDeleter {
  void operator()(AVFormatContext* format) const { avformat_free_context(format); }
};
// An I/O context made by avio_alloc_context over our own callbacks: its buffer is ours to free.
struct CustomIoContextDeleter {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
// A demuxer opened by avformat_open_input, with the file it opened.
struct InputFormatContextDeleter {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerDeleter>;
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using CustomIoContextPtr = std::unique_ptr<AVIOContext, CustomIoContextDeleter>;
using InputFormatContextPtr = std::unique_ptr<AVFormatContext, InputFormatContextDeleter>;

}  // namespace quellorn::engine
