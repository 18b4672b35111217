#include "engine/encoding/swf_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "common/fd.h"
#include "engine/encoding/mp3_frames.h"
#include "engine/encoding/output_file.h"
#include "engine/engine_error.h"

namespace quellorn::engine {
namespace {

constexpr int kTagEnd = 0;
constexpr int kTagShowFrame = 1;
constexpr int kTagSetBackgroundColor = 9;
constexpr int kTagSoundStreamBlock = 19;
constexpr int kTagSoundStreamHead2 = 45;

// Streaming MP3 sound needs SWF 4; nothing later is used.
constexpr std::uint8_t kSwfVersion = 4;
// The stage of an audio-only movie, in twips (1/20 pixel): 320 × 200 pixels.
constexpr int kStageWidth = 320 * 20;
constexpr int kStageHeight = 200 * 20;
constexpr std::size_t kMaxFrameCount = std::numeric_limits<std::uint16_t>::max();

class Bytes {
 public:
  explicit Bytes(std::size_t reserve) { data_.reserve(reserve); }
  void U8(unsigned v) { data_.push_back(static_cast<std::uint8_t>(v)); }
  void U16(unsigned v) {
    U8(v & 0xFF);
    U8((v >> 8) & 0xFF);
  }
  void U32(std::uint32_t v) {
    U16(v & 0xFFFF);
    U16(v >> 16);
  }
  void Append(const std::uint8_t* p, std::size_t n) { data_.insert(data_.end(), p, p + n); }
  // A tag header: the short form holds lengths up to 62, the long form any 32-bit length.
  void Tag(int code, std::size_t length) {
    if (length < 0x3F) {
      U16(static_cast<unsigned>(code << 6) | static_cast<unsigned>(length));
    } else {
      U16(static_cast<unsigned>(code << 6) | 0x3F);
      U32(static_cast<std::uint32_t>(length));
    }
  }
  void PatchU32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::size_t size() const { return data_.size(); }
  std::span<const std::uint8_t> View() const { return data_; }
  void Clear() { data_.clear(); }

 private:
  std::vector<std::uint8_t> data_;
};

// The stage rectangle: a 5-bit field width, then Xmin, Xmax, Ymin, Ymax as signed fields of that
// width, packed most significant bit first and padded to a whole byte.
void WriteRect(Bytes& out, int width, int height) {
  constexpr int kBits = 15;  // enough for 320 × 200 pixels in twips, sign bit included
  static_assert(kStageWidth < (1 << (kBits - 1)) && kStageHeight < (1 << (kBits - 1)));
  unsigned pending = 0;  // bits not yet written, at most 7 plus one field
  int pending_bits = 0;
  auto put = [&](unsigned value, int bits) {
    pending = (pending << bits) | (value & ((1u << bits) - 1));
    pending_bits += bits;
    while (pending_bits >= 8) {
      pending_bits -= 8;
      out.U8((pending >> pending_bits) & 0xFF);
    }
  };
  put(kBits, 5);
  for (int value : {0, width, 0, height}) put(static_cast<unsigned>(value), kBits);
  if (pending_bits > 0) put(0, 8 - pending_bits);
}

// SWF's two-bit rate code: 5.5, 11, 22 and 44 kHz are all it knows.
int SwfRateCode(int sample_rate) {
  switch (sample_rate) {
    case 11025:
      return 1;
    case 22050:
      return 2;
    case 44100:
      return 3;
    default:
      throw EngineError("The MP3 audio has a sample rate of " + std::to_string(sample_rate) +
                        " Hz, which an SWF file cannot carry (11025, 22050 or 44100 Hz)");
  }
}

// A pass over the MP3's frames from the first: each frame with its bytes, which last only for
// the call. The SWF is made in two passes, since its header counts what follows it.
using FrameVisitor = FrameBytesHandler;
using Mp3Pass = std::function<void(const FrameVisitor&)>;
using ByteSink = std::function<void(std::span<const std::uint8_t>)>;

// Groupings of 1, 2, 4 ... 64 MP3 frames per SWF frame: at 64, a block of 576-sample frames
// reaches the 16-bit sample count.
constexpr int kGroupings = 7;

std::size_t TagHeaderSize(std::size_t length) { return length < 0x3F ? 2 : 6; }

// What the first pass learns: the stream's format, and for every grouping the bytes its tag
// headers take (short or long form, by each block's length), so that the file length is known
// before the first byte is written.
struct Mp3Survey {
  std::optional<Mp3Frame> first;
  std::size_t frames = 0;
  std::uint64_t audio_bytes = 0;
  std::array<std::uint64_t, kGroupings> tag_header_bytes{};
  std::array<std::size_t, kGroupings> open_block_bytes{};

  void Add(const Mp3Frame& frame) {
    if (!first) first = frame;
    audio_bytes += frame.size;
    ++frames;
    for (int g = 0; g < kGroupings; ++g) {
      open_block_bytes[g] += frame.size;
      if (frames % (std::size_t{1} << g) == 0) CloseBlock(g);
    }
  }
  void Finish() {
    for (int g = 0; g < kGroupings; ++g) {
      if (open_block_bytes[g] > 0) CloseBlock(g);
    }
  }

 private:
  void CloseBlock(int g) {
    tag_header_bytes[g] += TagHeaderSize(4 + open_block_bytes[g]);
    open_block_bytes[g] = 0;
  }
};

struct SwfLayout {
  int grouping = 0;  // log2 of the MP3 frames per SWF frame
  std::size_t per_block = 1;
  std::size_t frame_count = 0;
  unsigned samples_per_block = 0;
  unsigned frame_rate = 0;  // 8.8 fixed point
};

SwfLayout PlanLayout(const Mp3Survey& survey) {
  const Mp3Frame& first = *survey.first;
  // One MP3 frame per SWF frame keeps sound and timeline exactly in step (22050 / 576 =
  // 38.28125 frames per second is exact in SWF's 8.8 fixed point). The frame count is 16 bits,
  // so a long recording packs 2, 4, ... MP3 frames into each SWF frame; up to 8 the rate stays
  // exact.
  SwfLayout layout;
  while ((survey.frames + layout.per_block - 1) / layout.per_block > kMaxFrameCount) {
    layout.per_block *= 2;
    ++layout.grouping;
  }
  // A block's sample count is 16 bits too.
  if (layout.grouping >= kGroupings ||
      layout.per_block * static_cast<std::size_t>(first.samples) > 0xFFFF) {
    throw EngineError("The MP3 audio is too long for an SWF file");
  }
  layout.frame_count = (survey.frames + layout.per_block - 1) / layout.per_block;
  layout.samples_per_block = static_cast<unsigned>(layout.per_block) * first.samples;
  layout.frame_rate = static_cast<unsigned>(
      (static_cast<std::uint64_t>(first.sample_rate) * 256 + layout.samples_per_block / 2) /
      layout.samples_per_block);
  if (layout.frame_rate == 0) layout.frame_rate = 1;
  return layout;
}

// Everything before the first sound block; its length field is patched in by the caller.
Bytes MovieHead(const Mp3Frame& first, const SwfLayout& layout) {
  Bytes out(64);
  out.Append(reinterpret_cast<const std::uint8_t*>("FWS"), 3);
  out.U8(kSwfVersion);
  out.U32(0);  // file length
  WriteRect(out, kStageWidth, kStageHeight);
  out.U16(layout.frame_rate);
  out.U16(static_cast<unsigned>(layout.frame_count));

  out.Tag(kTagSetBackgroundColor, 3);
  out.U8(0xFF);
  out.U8(0xFF);
  out.U8(0xFF);

  // Playback and stream both as the MP3 is: rate, 16 bit, mono or stereo; compression 2 is MP3.
  int rate_code = SwfRateCode(first.sample_rate);
  unsigned type = first.channels == 2 ? 1 : 0;
  out.Tag(kTagSoundStreamHead2, 6);
  out.U8(static_cast<unsigned>(rate_code << 2) | 2u | type);
  out.U8((2u << 4) | static_cast<unsigned>(rate_code << 2) | 2u | type);
  out.U16(layout.samples_per_block);
  out.U16(0);  // latency seek: the encoder's delay is in the audio itself
  return out;
}

// Makes the SWF from two passes over the MP3 and hands its bytes to `sink` in order, each byte
// once: nothing is written before the first pass has found the audio fit for an SWF file.
void WriteSwf(const Mp3Pass& pass, const ByteSink& sink) {
  Mp3Survey survey;
  pass([&](const Mp3Frame& frame, std::span<const std::uint8_t>) { survey.Add(frame); });
  survey.Finish();
  if (!survey.first) throw EngineError("The file holds no MP3 audio frames");
  SwfRateCode(survey.first->sample_rate);
  const SwfLayout layout = PlanLayout(survey);

  Bytes head = MovieHead(*survey.first, layout);
  // Per block a tag header, its 4 bytes of counts and a ShowFrame tag; then the End tag.
  const std::uint64_t length = head.size() + survey.tag_header_bytes[layout.grouping] +
                               6 * std::uint64_t{layout.frame_count} + survey.audio_bytes + 2;
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    throw EngineError("The MP3 audio is too long for an SWF file");
  }
  head.PatchU32(4, static_cast<std::uint32_t>(length));
  sink(head.View());

  Bytes block(layout.per_block * 1500);
  std::size_t in_block = 0;
  unsigned block_samples = 0;
  std::size_t frames = 0;
  std::uint64_t written = head.size();
  auto emit_block = [&] {
    Bytes tag(16);
    tag.Tag(kTagSoundStreamBlock, 4 + block.size());
    tag.U16(block_samples);
    tag.U16(0);  // seek samples: every block starts on its frame's first sample
    Bytes show(2);
    show.Tag(kTagShowFrame, 0);
    sink(tag.View());
    sink(block.View());
    sink(show.View());
    written += tag.size() + block.size() + show.size();
    block.Clear();
    in_block = 0;
    block_samples = 0;
  };
  pass([&](const Mp3Frame& frame, std::span<const std::uint8_t> bytes) {
    ++frames;
    block.Append(bytes.data(), bytes.size());
    block_samples += static_cast<unsigned>(frame.samples);
    if (++in_block == layout.per_block) emit_block();
  });
  if (in_block > 0) emit_block();
  Bytes end(2);
  end.Tag(kTagEnd, 0);
  sink(end.View());
  written += end.size();
  // The second pass must have met the file the first one did.
  if (frames != survey.frames || written != length) {
    throw EngineError("The MP3 file changed while it was being read");
  }
}

// One pass over a file through a window: its memory is the window's, whatever the file's length.
void PassOverFile(const std::string& path, const FrameVisitor& visit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) throw FileError("read", path, errno);
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) throw FileError("read", path, errno);
  if (S_ISDIR(info.st_mode)) throw FileError("read", path, EISDIR);
  // A FIFO or device cannot be read twice; a file of our own making never is one.
  if (!S_ISREG(info.st_mode)) throw FileError("read", path, "not a regular file");

  constexpr std::size_t kWindow = 1 << 18;
  auto read = [&](std::uint8_t* into, std::size_t size) -> std::size_t {
    for (;;) {
      ssize_t got = ::read(fd.Get(), into, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw FileError("read", path, errno);
    }
  };
  ScanMp3Stream(read, kWindow, visit);
}

}  // namespace

std::vector<std::uint8_t> BuildSwf(std::span<const std::uint8_t> mp3) {
  std::vector<Mp3Frame> frames = ReadMp3Frames(mp3);
  std::vector<std::uint8_t> swf;
  WriteSwf(
      [&](const FrameVisitor& visit) {
        for (const Mp3Frame& frame : frames) visit(frame, mp3.subspan(frame.offset, frame.size));
      },
      [&](std::span<const std::uint8_t> bytes) {
        swf.insert(swf.end(), bytes.begin(), bytes.end());
      });
  return swf;
}

void ConvertMp3ToSwf(const std::string& mp3_path, const std::string& swf_path) {
  // The SWF file is opened only once the MP3 is known to fit, so a refused MP3 leaves nothing.
  std::optional<OutputFile> output;
  try {
    WriteSwf([&](const FrameVisitor& visit) { PassOverFile(mp3_path, visit); },
             [&](std::span<const std::uint8_t> bytes) {
               if (!output) output.emplace(swf_path);
               output->Write(bytes);
             });
  } catch (const FileError&) {
    throw;  // names its file already
  } catch (const EngineError& error) {
    throw EngineError("Cannot convert " + mp3_path + " to SWF: " + error.what());
  }
  output->Commit();
}

}  // namespace quellorn::engine
