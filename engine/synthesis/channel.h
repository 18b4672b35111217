#pragma once

// The messages between the engine and its voice workers, and how they travel over a stream
// socket: each is a type and a payload length (host byte order, both ends are the same program
// build) followed by the payload. The engine sends kSynthesize; the worker answers with word,
// sentence, mark and audio messages as it makes them, and ends with kDone or kFailed. The
// socket's buffer is all that lies between the two: a worker that speaks faster than the engine
// encodes waits in its write. A worker first introduces itself with kHello and its voice list.
// What each payload holds is worker_protocol.h's. A Channel is used by one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "engine/engine_error.h"

namespace quellorn::engine {

enum class MessageType : std::uint32_t {
  kHello = 1,
  kSynthesize = 2,
  kWord = 3,
  kSentence = 4,
  kAudio = 5,
  kDone = 6,
  kFailed = 7,
  // Tests only: the worker tries what its sandbox must refuse (see TrySandbox in
  // voice_worker.cpp) and answers kFailed with the reason, unless the try ends it.
  kTrySandbox = 8,
  // A text that begins as a document (text_reading.h), to be parsed: the worker answers with
  // kDocument, the reading as EncodeTextReading gives it, or kFailed.
  kReadDocument = 9,
  kDocument = 10,
  // 11 carried the pronunciation lexicons, which a worker now gets as a descriptor
  // (kWorkerLexiconsFd).
  // An SSML <mark> passed, with its name; kSentence and kWord's payload and the name after it.
  kMark = 12,
};

struct Message {
  MessageType type{};
  std::string payload;
};

// The other end closed the socket, the wait ran out, or a message made no sense.
class ChannelError : public EngineError {
 public:
  enum class Reason { kClosed, kTimedOut, kBroken };
  ChannelError(Reason reason, const std::string& message) : EngineError(message), reason_(reason) {}
  Reason GetReason() const { return reason_; }

 private:
  Reason reason_;
};

class Channel {
 public:
  explicit Channel(Fd socket) : socket_(std::move(socket)) {}

  // Throws ChannelError(kClosed) when the other end is gone. Never raises SIGPIPE. Sends what
  // was queued before it too.
  void Send(MessageType type, std::string_view payload);
  // Keeps a message to go out with the next Send or Flush: a synthesizer makes many small
  // pieces, and one write for many of them spares both ends a wake-up for each.
  void Queue(MessageType type, std::string_view payload);
  void Queue(MessageType type, const void* payload, std::size_t size);
  void Flush();
  std::size_t Queued() const { return output_.size(); }
  // Waits at most `timeout` for the message to begin arriving and as long between its parts;
  // no timeout waits forever.
  Message Receive(std::optional<std::chrono::milliseconds> timeout);
  // The same in two steps, so that a large payload can be read straight to where it belongs.
  struct Header {
    MessageType type;
    std::uint32_t size;
  };
  Header ReceiveHeader(std::optional<std::chrono::milliseconds> timeout);
  void ReceivePayload(char* into, std::size_t size,
                      std::optional<std::chrono::milliseconds> timeout);

  // True when the other end has closed or something unasked-for is waiting: either way the
  // worker is not fit for a new request.
  bool PeerGoneOrChatty() const;

  int NativeHandle() const { return socket_.Get(); }

 private:
  void SendQueuedAnd(std::string_view payload);
  void ReadExactly(char* data, std::size_t size, std::optional<std::chrono::milliseconds> timeout);
  Fd socket_;
  std::string output_;
  // Read ahead, so that a header and its payload (and the next few messages) take one read.
  std::unique_ptr<char[]> input_;
  std::size_t input_at_ = 0;
  std::size_t input_end_ = 0;
};

}  // namespace quellorn::engine
