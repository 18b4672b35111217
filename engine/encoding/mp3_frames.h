#pragma once

// Finds the audio frames of an MPEG Layer III stream in the bytes of a file. A pure function over
// untrusted bytes: it never reads outside the span, whatever it holds. Safe to use from several
// threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace quellorn::engine {

struct Mp3Frame {
  std::size_t offset = 0;  // of the frame header within the bytes
  std::size_t size = 0;    // header included; offset + size never exceeds the bytes
  int sample_rate = 0;     // Hz
  int channels = 0;        // 1 or 2
  int samples = 0;         // per channel: 1152 (MPEG 1) or 576 (MPEG 2 and 2.5)
  int bit_rate = 0;        // bits per second
};

// The frames of the stream, in order. An ID3v2 tag at the start and a Xing, Info or VBRI frame
// (which carries no audio) are skipped, as are garbage and a frame cut short at the end. All
// frames share the first frame's MPEG version and sample rate; frames of another stream
// interleaved with it are taken for garbage. No frame at all: an empty result.
std::vector<Mp3Frame> ReadMp3Frames(std::span<const std::uint8_t> bytes);

// The same search over a stream that arrives in windows, so that a file of any length is read
// with a window's worth of memory. Finds exactly the frames ReadMp3Frames finds in the whole.
class Mp3FrameScanner {
 public:
  // The most a window must hold beyond a frame's start for the search to decide on that frame
  // without knowing what follows the window.
  static constexpr std::size_t kLookahead = 2048;

  using FrameHandler = std::function<void(const Mp3Frame& frame)>;

  // Searches `window`, which continues the bytes of the last call from where that call stopped;
  // `last` says nothing follows it. Calls `on_frame` for each frame, its offset counted from the
  // window's start, and returns how far it got: the bytes from there on must begin the next
  // window. Stops at most kLookahead bytes short of the end of a window that is not the last.
  std::size_t Scan(std::span<const std::uint8_t> window, bool last, const FrameHandler& on_frame);

 private:
  std::size_t SkipTags(std::span<const std::uint8_t> window, bool last);

  struct Stream {
    int version = 0;
    int sample_rate = 0;
  };
  std::optional<Stream> stream_;  // the first frame's, which fixes version and rate
  bool in_step_ = false;          // the previous frame ended where the next one starts
  bool past_tags_ = false;        // the ID3v2 tags at the start are behind
  std::size_t tag_left_ = 0;      // bytes of an ID3v2 tag still to skip
};

// Reads at most `size` bytes into `into` and says how many; 0 at the end of the stream.
using ByteReader = std::function<std::size_t(std::uint8_t* into, std::size_t size)>;
// A frame with its bytes, which last only for the call; the offset counts from the stream's start.
using FrameBytesHandler =
    std::function<void(const Mp3Frame& frame, std::span<const std::uint8_t> bytes)>;

// The frames of a whole stream read through a window of `window` bytes (at least kLookahead + 1),
// in order: a stream of any length in a window's worth of memory.
void ScanMp3Stream(const ByteReader& read, std::size_t window, const FrameBytesHandler& on_frame);

}  // namespace quellorn::engine
