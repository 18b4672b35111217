#include "engine/synthesis/worker/voice_worker.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>

#include "common/error_text.h"
#include "common/fd.h"
#include "engine/synthesis/lexicon.h"
#include "engine/synthesis/phonetic_alphabets.h"
#include "engine/synthesis/worker/espeak_synthesizer.h"
#include "engine/synthesis/worker/flite_synthesizer.h"
#include "engine/synthesis/worker/worker_sandbox.h"
#include "engine/synthesis/worker_protocol.h"

namespace quellorn::engine {
namespace {

// Everything a synthesis makes goes out in writes of about kFlushSize: few enough to cost the
// engine little, often enough (a fraction of a second of speech) that a worker at work is never
// silent for long.
class ChannelOutput : public SpeechOutput {
 public:
  explicit ChannelOutput(Channel& channel) : channel_(channel) {}
  void EventFound(const SynthesisEvent& event) override {
    channel_.Queue(EventMessageType(event.kind), EncodeEvent(event));
  }
  // Long stretches of audio go in pieces, so no message comes near the size limit however
  // long a sentence is.
  void AudioMade(const std::int16_t* samples, std::size_t count) override {
    constexpr std::size_t kPiece = 1 << 16;
    for (std::size_t done = 0; done < count; done += kPiece) {
      std::size_t size = std::min(kPiece, count - done);
      channel_.Queue(MessageType::kAudio, samples + done, size * sizeof(std::int16_t));
      if (channel_.Queued() >= kFlushSize) channel_.Flush();
    }
  }

 private:
  static constexpr std::size_t kFlushSize = 64 << 10;
  Channel& channel_;
};

// The default voice leads the list, since voice 0 is what the window and a first run select;
// the others keep their order.
void PutDefaultVoiceFirst(std::vector<Voice>& voices) {
  auto found = std::find_if(voices.begin(), voices.end(), IsDefaultVoice);
  if (found != voices.end()) std::rotate(voices.begin(), found, found + 1);
}

// What the tests of the sandbox ask a worker to try: "open <path>" for reading, "socket" for
// one of the Internet, "exec <program>". Each must fail or end the worker; its answer is the
// reason it failed, or kDone if the sandbox let it through.
void TrySandbox(std::string_view attempt, Channel& channel) {
  bool done = false;
  if (attempt.starts_with("open ")) {
    const std::string path(attempt.substr(5));
    Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    done = static_cast<bool>(file);
  } else if (attempt == "socket") {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    done = static_cast<bool>(socket);
  } else if (attempt.starts_with("exec ")) {
    const std::string program(attempt.substr(5));
    char* const arguments[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(program.c_str(), arguments);
  } else {
    errno = EINVAL;
  }
  if (done) {
    channel.Send(MessageType::kDone, {});
  } else {
    channel.Send(MessageType::kFailed, PayloadWriter().String(ErrorText(errno)).Take());
  }
}

// Reads one document for the engine. The parse's memory goes back to the system afterwards: a
// worker lives on from conversion to conversion, and a 16 MiB page takes hundreds of MiB.
// Returns false when the worker must end.
bool ReadDocumentFor(const Message& message, const DocumentReader& read_document,
                     Channel& channel) {
  std::string reading;
  std::string failure;
  bool go_on = true;
  try {
    reading = read_document(PayloadReader(message.payload).Utf16());
  } catch (const std::bad_alloc&) {
    failure = "The document needs more memory to read than a voice worker may have";
    go_on = false;
  } catch (const EngineError& error) {
    failure = error.what();
  }
  malloc_trim(0);
  if (failure.empty()) {
    channel.Send(MessageType::kDocument, reading);
  } else {
    channel.Send(MessageType::kFailed, PayloadWriter().String(failure).Take());
  }
  return go_on;
}

// The two synthesizers of the worker and the lexicons it was given, with, for each voice, the
// lexicons that name its language, made at its first synthesis.
class Speakers {
 public:
  Speakers(std::unique_ptr<EspeakSynthesizer> espeak, FliteSynthesizer& flite,
           LexiconTable lexicons)
      : espeak_(std::move(espeak)), flite_(flite), lexicons_(std::move(lexicons)) {}

  void Speak(const SynthesisRequest& request, SpeechOutput& output) {
    LexiconMatches matches;
    if (!request.phonemes.empty()) {
      std::optional<Pronunciation> given =
          GivenPhonemes(request.phonemes, request.voice.synthesizer);
      if (given) matches.Add(WholeOf(request.text), matches.Keep(std::move(*given)));
    } else if (!lexicons_.Empty()) {
      matches = MatcherFor(request.voice)
                    .Find(request.markup == TextMarkup::kSsml
                              ? std::u16string_view(EspeakInput::DocumentText(request.text))
                              : request.text);
    }
    auto speak_until = static_cast<std::size_t>(std::max<std::int32_t>(request.speak_until, 0));
    if (request.voice.synthesizer == SynthesizerKind::kFlite) {
      // Flite speaks sentence by sentence anyway: how the next piece begins changes nothing.
      if (request.markup != TextMarkup::kNone) throw EngineError("Flite's voices take no SSML");
      flite_.Speak(request.voice.identifier, request.rate, request.text.substr(0, speak_until),
                   matches.All(), output);
    } else if (espeak_) {
      espeak_->Speak(request.voice.identifier, request.rate, request.text, speak_until,
                     request.markup, matches.All(), output);
    } else {
      throw EngineError("eSpeak NG is not available");
    }
  }

 private:
  const LexiconMatcher& MatcherFor(const Voice& voice) {
    const std::string key =
        std::to_string(static_cast<int>(voice.synthesizer)) + "/" + voice.identifier;
    auto found = matchers_.find(key);
    if (found != matchers_.end()) return found->second;
    std::vector<std::string> languages;
    if (voice.synthesizer == SynthesizerKind::kFlite) {
      languages = flite_.Languages(voice.identifier);
    } else if (espeak_) {
      languages = espeak_->Languages(voice.identifier);
    }
    return matchers_.emplace(key, LexiconMatcher(lexicons_, languages)).first->second;
  }

  // What a request's own phonemes (SSML's <phoneme>) are for the synthesizer; nothing when it
  // cannot say them, and the text is read instead.
  static std::optional<Pronunciation> GivenPhonemes(const std::string& ipa,
                                                    SynthesizerKind synthesizer) {
    Pronunciation said;
    said.kind = Pronunciation::Kind::kPhonemes;
    try {
      const std::u32string sounds = ToIpa(ipa, PhoneticAlphabet::kIpa);
      if (synthesizer == SynthesizerKind::kFlite) {
        said.flite_phones = FlitePhones(sounds);
      } else {
        said.espeak_phonemes = EspeakPhonemes(sounds);
      }
    } catch (const PhoneticError&) {
      return std::nullopt;
    }
    return said;
  }

  static TextSpan WholeOf(std::u16string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return {static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end - begin)};
  }

  std::unique_ptr<EspeakSynthesizer> espeak_;
  FliteSynthesizer& flite_;
  const LexiconTable lexicons_;
  std::map<std::string, LexiconMatcher> matchers_;
};

void SendFailure(Channel& channel, const std::exception& error) {
  channel.Send(MessageType::kFailed, PayloadWriter().String(error.what()).Take());
}

// Speaks one request for the engine, and answers it. False when the worker must not go on:
// Flite's state is spoilt by a fatal error. The engine gone mid-answer is the caller's.
bool SpeakFor(const Message& message, Speakers& speakers, Channel& channel) {
  std::u16string text;
  SynthesisRequest request = DecodeRequest(message.payload, text);
  // Both synthesizers draw noise from rand(); starting each text from the same seed makes the
  // same request give the same audio whatever the worker spoke before.
  std::srand(1);
  ChannelOutput output(channel);
  try {
    speakers.Speak(request, output);
  } catch (const ChannelError&) {
    throw;
  } catch (const FliteFatalError& error) {
    SendFailure(channel, error);
    return false;
  } catch (const EngineError& error) {
    SendFailure(channel, error);
    return true;
  }
  channel.Send(MessageType::kDone, {});
  return true;
}

// Answers one message of the engine's; false when the worker must end.
bool Answer(const Message& message, Speakers& speakers, const DocumentReader& read_document,
            Channel& channel) {
  switch (message.type) {
    case MessageType::kSynthesize:
      return SpeakFor(message, speakers, channel);
    case MessageType::kReadDocument:
      return ReadDocumentFor(message, read_document, channel);
    case MessageType::kTrySandbox:
      TrySandbox(PayloadReader(message.payload).String(), channel);
      return true;
    default:
      return false;
  }
}

// One message after another until the engine closes the socket (0), goes away mid-answer or
// sends what makes no sense (1).
int Serve(Speakers& speakers, const DocumentReader& read_document, Channel& channel) {
  for (;;) {
    Message message;
    try {
      message = channel.Receive(std::nullopt);
    } catch (const ChannelError& error) {
      return error.GetReason() == ChannelError::Reason::kClosed ? 0 : 1;
    }
    try {
      if (!Answer(message, speakers, read_document, channel)) return 1;
    } catch (const ChannelError&) {
      return 1;
    }
  }
}

}  // namespace

int RunVoiceWorker(Fd socket, Fd lexicons, const DocumentReader& read_document) {
  Channel channel(std::move(socket));

  // Mapped before the sandbox limits the address space, which is then what the worker may grow
  // by beyond the table; the descriptor is not needed after.
  LexiconTable table;
  if (lexicons) {
    try {
      table = LexiconTable::Map(lexicons.Get());
    } catch (const EngineError& error) {
      std::fprintf(stderr, "quellorn-voice: %s\n", error.what());
      return 1;
    }
    lexicons.Reset();
  }

  // Without eSpeak NG's data the Flite voices still work; the list then has only those.
  std::unique_ptr<EspeakSynthesizer> espeak;
  try {
    espeak = std::make_unique<EspeakSynthesizer>();
  } catch (const EngineError& error) {
    std::fprintf(stderr, "quellorn-voice: %s\n", error.what());
  }
  FliteSynthesizer flite;

  std::vector<Voice> voices;
  if (espeak) voices = espeak->Voices();
  voices.insert(voices.end(), flite.Voices().begin(), flite.Voices().end());
  PutDefaultVoiceFirst(voices);

  try {
    EnterWorkerSandbox({espeak ? espeak->DataFolder() : std::string()});
  } catch (const SandboxError& error) {
    std::fprintf(stderr, "quellorn-voice: %s\n", error.what());
    return 1;
  }
  Speakers speakers(std::move(espeak), flite, std::move(table));
  try {
    channel.Send(MessageType::kHello, EncodeHello(voices));
  } catch (const ChannelError&) {
    return 1;
  }
  return Serve(speakers, read_document, channel);
}

}  // namespace quellorn::engine
