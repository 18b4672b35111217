#pragma once

// What the messages between the engine and its voice workers (channel.h) carry: the payloads'
// coding, and each message's layout. Pure functions, safe from any thread.

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "engine/synthesis/channel.h"
#include "engine/synthesis/synthesis_events.h"
#include "engine/synthesis/voice.h"
#include "engine/text/text_span.h"

namespace quellorn::engine {

// The descriptor of the worker's socket, set up by whoever starts the worker.
inline constexpr int kWorkerSocketFd = 3;
// The pronunciation lexicons' sealed table (lexicon.h), when there are any: shared, not sent,
// so that no message carries them and no worker holds a copy of its own.
inline constexpr int kWorkerLexiconsFd = 4;

// How a worker ends when a document it reads needs more memory, or more time, than a parser may
// have.
inline constexpr int kParserMemoryExhausted = 3;
inline constexpr int kParserTimeExhausted = 4;

class PayloadWriter {
 public:
  PayloadWriter& U8(std::uint8_t value);
  PayloadWriter& I32(std::int32_t value);
  PayloadWriter& U32(std::uint32_t value);
  PayloadWriter& I64(std::int64_t value);
  PayloadWriter& F64(double value);
  PayloadWriter& String(std::string_view text);
  PayloadWriter& Utf16(std::u16string_view text);
  std::string Take() { return std::move(bytes_); }

 private:
  void Append(const void* data, std::size_t size);
  std::string bytes_;
};

// Reads what PayloadWriter wrote; a payload that is too short throws ChannelError(kBroken).
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view bytes) : bytes_(bytes) {}
  std::uint8_t U8();
  std::int32_t I32();
  std::uint32_t U32();
  std::int64_t I64();
  double F64();
  std::string String();
  std::u16string Utf16();

 private:
  void Read(void* data, std::size_t size);
  std::string_view bytes_;
};

// The messages with their payload layouts.
std::string EncodeHello(const std::vector<Voice>& voices);
std::vector<Voice> DecodeHello(std::string_view payload);

// How a request's text is to be read: as text, or as an SSML document (eSpeak NG's voices only).
enum class TextMarkup : std::uint8_t { kNone = 0, kSsml = 1 };

struct SynthesisRequest {
  Voice voice;
  std::int32_t rate = 0;
  // A view of the caller's text: a request is encoded from it without a copy of its own.
  std::u16string_view text;
  // The text to speak ends here (UTF-16 units); what follows is the start of the next piece,
  // there only so that this one ends as it would mid-text. Beyond the text: all of it.
  std::int32_t speak_until = INT32_MAX;
  TextMarkup markup = TextMarkup::kNone;
  // Wrapped lines to read as joined (text_span.h), where they lie in the text that `text`
  // begins `text_start` units into; the worker applies those within `text` to its own copy, so
  // the engine holds the text only as it was given.
  std::span<const LineJoin> joins;
  std::int32_t text_start = 0;
  // Not empty: the whole text is said as this IPA (UTF-8), as an SSML <phoneme> asks; the text
  // is what it stands for, there for the events.
  std::string phonemes;
};
std::string EncodeRequest(const SynthesisRequest& request);
// The decoded text goes into `text`, which the request's view then shows.
SynthesisRequest DecodeRequest(std::string_view payload, std::u16string& text);

// A sentence, word or mark: its message type, and its payload.
MessageType EventMessageType(SynthesisEvent::Kind kind);
std::string EncodeEvent(const SynthesisEvent& event);
// `type` is kSentence, kWord or kMark.
SynthesisEvent DecodeEvent(MessageType type, std::string_view payload);

}  // namespace quellorn::engine
