#pragma once

// The engine's synthesizers: a pool of voice worker processes, each owning one eSpeak NG and one
// set of Flite voices, made once and reused from conversion to conversion. eSpeak NG keeps
// process-wide state and breaks when two syntheses run at once in one process, so parallel
// conversions each get a process of their own; a worker that crashes or hangs fails only the
// conversion it was doing and is replaced. Safe to use from several threads.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/spawn.h"
#include "engine/engine_error.h"
#include "engine/held_speech.h"
#include "engine/pcm.h"
#include "engine/synthesis/lexicon.h"
#include "engine/synthesis/synthesis_events.h"
#include "engine/synthesis/voice.h"
#include "engine/synthesis/worker_protocol.h"

namespace quellorn::engine {

// The program file name of the voice worker, beside the server's own program.
inline constexpr const char* kVoiceWorkerProgram = "quellorn-voice";

struct SynthesisOptions {
  // Full path of the voice worker program.
  std::string worker_program;
  // Most workers alive at once; 0 is one per core, at least two. More conversions than
  // workers wait for one to come free.
  int max_workers = 0;
  // A worker that sends nothing for this long while it synthesizes (or starts) is taken for hung.
  std::chrono::milliseconds stall_timeout{60000};
  // A text longer than this is cut into pieces of about this many UTF-16 units, spoken by as
  // many workers at once as are free (shorter by the voice's cost); 0 is kDefaultPieceUnits.
  std::size_t piece_units = 0;
  // Bytes of speech that the pieces spoken ahead of the encoder may hold in memory, for each
  // conversion; beyond it they wait in unnamed temporary files. 4 MiB is about a minute and a
  // half of eSpeak NG's speech, more than a piece: the rest of a window is read back from the
  // page cache, while a conversion's memory stays close to its text's.
  std::size_t spoken_ahead_memory = 4u << 20;
  // The pronunciation lexicons every worker applies, in order of precedence; none (or an empty
  // table) leaves every text as it is. Shared: each worker maps the same table.
  std::shared_ptr<const LexiconTable> lexicons;
};

// About 80 s of speech and 0.1 s of eSpeak NG's work: a piece's own cost (a message each way, a
// thread's hand-over) is well under 1% of that, and a 20-minute text still makes a dozen pieces
// to share out. A slower voice's pieces are shorter by its Voice::cost.
inline constexpr std::size_t kDefaultPieceUnits = 1500;

class WorkerProcess;

// The pool at one moment, for an operator's figures. Restarts are counted by the worker's
// WorkerProcess::EndCause, from the pool's start.
struct PoolFigures {
  int alive = 0;  // idle, busy and being started
  int idle = 0;
  int waiting = 0;                                              // conversions waiting for a worker
  std::vector<std::pair<std::string, std::uint64_t>> replaced;  // cause, count
};

// What takes a long text's speech piece by piece without a copy: each stretch of a piece held
// as its speaker left it, then the piece's end with its length in samples. A text of one piece
// goes to the AudioHandler instead, as it is spoken.
struct PieceSpeechHandlers {
  HeldSpeechHandler on_speech;
  std::function<void(std::size_t samples)> on_piece_end;
};

// A voice index outside the list.
class VoiceIndexError : public ArgumentError {
 public:
  using ArgumentError::ArgumentError;
};

class SynthesisPool {
 public:
  explicit SynthesisPool(SynthesisOptions options);
  SynthesisPool(const SynthesisPool&) = delete;
  SynthesisPool& operator=(const SynthesisPool&) = delete;
  ~SynthesisPool();

  // The voice list, as the first worker announced it; every call after the first is a read of
  // an immutable list. Throws EngineError when no worker can be started.
  const std::vector<Voice>& Voices();
  // Where the list has the engine's default English voice.
  std::int32_t DefaultVoiceIndex();

  // Checks a voice index against the list: -1 is the default voice, anything else outside the
  // list throws VoiceIndexError ("Voice index 7 is out of range (0 to 4)"); EngineError when
  // there is no list.
  void CheckVoiceIndex(std::int32_t voice_index);

  // The voice that `voice_index` (-1 the default) stands for; the same errors as
  // CheckVoiceIndex.
  const Voice& VoiceAt(std::int32_t voice_index);

  // Speaks the whole text with voice `voice_index` (-1 the default) at `rate` (any value; see
  // speaking_rate.h), passing the events to `on_event` and the speech, at the voice's sample
  // rate, to `on_audio` on the calling thread while it is spoken, in text order. A long text is
  // cut into pieces, which spare workers speak side by side while the first are handed on (see
  // parallel_speech.h).
  void Synthesize(std::int32_t voice_index, std::int32_t rate, std::u16string_view text,
                  const SynthesisEventHandler& on_event, const AudioHandler& on_audio);
  // The same with a voice already looked up by VoiceAt, for a caller that needed it before, and
  // with the wrapped lines of the text that are to be read as joined (text_span.h), which
  // the workers apply to their own copies.
  // With `by_piece`, a text of several pieces goes to it instead of `on_audio`.
  void Synthesize(const Voice& voice, std::int32_t rate, std::u16string_view text,
                  const SynthesisEventHandler& on_event, const AudioHandler& on_audio,
                  std::span<const LineJoin> joins = {},
                  const PieceSpeechHandlers* by_piece = nullptr);

  // Speaks a short text, in one piece, as the IPA (UTF-8) says it, as an SSML <phoneme> asks;
  // the text, and the events, as the text is when the voice cannot say those phonemes.
  void SynthesizePhonemes(std::int32_t voice_index, std::int32_t rate, std::u16string_view text,
                          const std::string& ipa, const SynthesisEventHandler& on_event,
                          const AudioHandler& on_audio);

  // Speaks an SSML document with an eSpeak NG voice, through eSpeak NG's own SSML support, in one
  // piece (a document cannot be cut anywhere). Throws ArgumentError for a voice of another
  // synthesizer.
  void SynthesizeSsml(std::int32_t voice_index, std::int32_t rate, std::u16string_view document,
                      const SynthesisEventHandler& on_event, const AudioHandler& on_audio);

  // Has a worker read a text that begins as a document (text_reading.h), so that no parser runs
  // on it in this process; the reading as EncodeTextReading gave it. Waits for a worker as a
  // conversion does. Throws EngineError when the document cannot be read within the worker's
  // memory or the stall timeout.
  std::string ReadDocument(std::u16string_view document);

  // The whole speech of a short text in memory, for tools and tests.
  PcmAudio SynthesizeWhole(std::int32_t voice_index, std::int32_t rate, std::u16string_view text,
                           const SynthesisEventHandler& on_event = {});

  // The process ids of the workers alive now, busy or idle.
  std::vector<pid_t> WorkerProcessIds() const;

  // One worker taken from the pool; it goes back when the lease ends, and is replaced if it
  // failed. Belongs to one thread at a time.
  class Lease {
   public:
    Lease();
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    explicit operator bool() const { return worker_ != nullptr; }
    // One synthesis on this worker, as WorkerProcess::Synthesize.
    void Synthesize(const SynthesisRequest& request, const SynthesisEventHandler& on_event,
                    const AudioHandler& on_audio);
    // One document read on this worker, as WorkerProcess::ReadDocument.
    std::string ReadDocument(std::u16string_view document);

   private:
    friend class SynthesisPool;
    Lease(SynthesisPool* pool, std::unique_ptr<WorkerProcess> worker);
    SynthesisPool* pool_ = nullptr;
    std::unique_ptr<WorkerProcess> worker_;
  };

  // A worker for a conversion of its own: waits for one to come free when all are busy.
  Lease Acquire();
  // A further worker for a conversion that already has one: an idle one, or a new one while the
  // pool may grow, but never one that another caller of Acquire is waiting for. Never waits for
  // a busy worker; an empty lease when there is none to spare.
  Lease TryAcquireSpare();
  // Whether TryAcquireSpare could give a worker now (a hint: another thread may take it first).
  bool HasSpare() const;
  // The number of callers of Acquire waiting for a worker.
  int Waiting() const;
  PoolFigures Figures() const;
  int MaxWorkers() const { return max_workers_; }
  // How long anything a conversion waits for may show no progress before it is given up.
  std::chrono::milliseconds StallTimeout() const { return options_.stall_timeout; }
  std::size_t PieceUnits() const;
  std::size_t SpokenAheadMemory() const { return options_.spoken_ahead_memory; }

 private:
  void EnsureStarted();
  // One piece on a worker of its own, straight to the caller as it is spoken.
  void SpeakOnOne(const SynthesisRequest& request, const SynthesisEventHandler& on_event,
                  const AudioHandler& on_audio);
  std::unique_ptr<WorkerProcess> TakeWorker(bool wait);
  void Release(std::unique_ptr<WorkerProcess> worker);
  std::unique_ptr<WorkerProcess> StartWorker();
  void Forget(pid_t pid);
  void CountReplaced(std::string_view cause);  // mutex_ held

  // Every worker is started on this thread, which ends only with the pool: a worker dies with
  // the thread that started it (it asks for PR_SET_PDEATHSIG), and conversions' threads come
  // and go. First, so that it goes last.
  SpawnThread spawner_;
  const SynthesisOptions options_;
  const int max_workers_;

  std::mutex start_mutex_;
  std::atomic<bool> started_{false};
  std::vector<Voice> voices_;  // written once, before started_ is set
  std::int32_t default_voice_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable worker_free_;
  std::vector<std::unique_ptr<WorkerProcess>> idle_;
  int alive_ = 0;  // idle, busy and being started
  int waiting_ = 0;
  std::vector<pid_t> pids_;
  std::vector<std::pair<std::string, std::uint64_t>> replaced_;
};

}  // namespace quellorn::engine
