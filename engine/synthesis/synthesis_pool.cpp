#include "engine/synthesis/synthesis_pool.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "common/text.h"
#include "engine/conversion_tally.h"
#include "engine/engine_error.h"
#include "engine/synthesis/parallel_speech.h"
#include "engine/synthesis/text_pieces.h"
#include "engine/synthesis/worker_process.h"

namespace quellorn::engine {
namespace {

void CheckLength(std::u16string_view text) {
  if (text.size() > kLongestSpokenText) {
    throw EngineError("The text is too long to speak (" + std::to_string(text.size()) +
                      " characters; at most " + std::to_string(kLongestSpokenText) + ")");
  }
}

int WorkerLimit(int requested) {
  if (requested > 0) return requested;
  return std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
}

std::int32_t FindDefaultVoice(const std::vector<Voice>& voices) {
  // The default voice, then eSpeak NG's own English one, then any English one, then whatever
  // there is.
  auto find = [&](auto&& matches) -> std::int32_t {
    auto it = std::find_if(voices.begin(), voices.end(), matches);
    return it == voices.end() ? -1 : static_cast<std::int32_t>(it - voices.begin());
  };
  for (std::int32_t index :
       {find(IsDefaultVoice),
        find([](const Voice& v) { return v.identifier == kDefaultEnglishVoice; }),
        find([](const Voice& v) { return v.name.starts_with("English"); }),
        find([](const Voice& v) { return v.synthesizer == SynthesizerKind::kFlite; })}) {
    if (index >= 0) return index;
  }
  return 0;
}

}  // namespace

SynthesisPool::SynthesisPool(SynthesisOptions options)
    : options_(std::move(options)), max_workers_(WorkerLimit(options_.max_workers)) {}

SynthesisPool::~SynthesisPool() = default;

void SynthesisPool::EnsureStarted() {
  if (started_.load(std::memory_order_acquire)) return;
  std::lock_guard start_lock(start_mutex_);
  if (started_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(mutex_);
    ++alive_;
  }
  std::unique_ptr<WorkerProcess> first;
  try {
    first = StartWorker();
  } catch (...) {
    std::lock_guard lock(mutex_);
    --alive_;
    worker_free_.notify_one();
    throw;
  }
  voices_ = first->Voices();
  default_voice_ = FindDefaultVoice(voices_);
  started_.store(true, std::memory_order_release);
  Release(std::move(first));
}

const std::vector<Voice>& SynthesisPool::Voices() {
  EnsureStarted();
  return voices_;
}

std::int32_t SynthesisPool::DefaultVoiceIndex() {
  EnsureStarted();
  return default_voice_;
}

void SynthesisPool::CheckVoiceIndex(std::int32_t voice_index) {
  const auto& voices = Voices();
  if (voice_index == -1) {
    if (voices.empty()) throw EngineError("No voices are installed");
    return;
  }
  if (voice_index < 0 || voice_index >= static_cast<std::int32_t>(voices.size())) {
    throw VoiceIndexError("Voice index " + std::to_string(voice_index) + " is out of range (0 to " +
                          std::to_string(static_cast<std::int64_t>(voices.size()) - 1) + ")");
  }
}

const Voice& SynthesisPool::VoiceAt(std::int32_t voice_index) {
  CheckVoiceIndex(voice_index);
  return voices_[voice_index == -1 ? default_voice_ : voice_index];
}

void SynthesisPool::Synthesize(std::int32_t voice_index, std::int32_t rate,
                               std::u16string_view text, const SynthesisEventHandler& on_event,
                               const AudioHandler& on_audio) {
  Synthesize(VoiceAt(voice_index), rate, text, on_event, on_audio);
}

void SynthesisPool::Synthesize(const Voice& voice, std::int32_t rate, std::u16string_view text,
                               const SynthesisEventHandler& on_event, const AudioHandler& on_audio,
                               std::span<const LineJoin> joins,
                               const PieceSpeechHandlers* by_piece) {
  CheckLength(text);
  std::vector<TextSpan> pieces =
      CutIntoPieces(text, std::max<std::size_t>(1, PieceUnits() / voice.cost), joins);
  if (pieces.size() > 1) {
    ParallelSpeech speech(*this, voice, rate, text, std::move(pieces), joins);
    if (by_piece != nullptr) {
      speech.Run(on_event, *by_piece);
    } else {
      speech.Run(on_event, on_audio);
    }
    return;
  }
  // One piece goes straight from the worker to the caller, as it is spoken.
  SynthesisRequest request;
  request.voice = voice;
  request.rate = rate;
  request.text = text;
  request.joins = joins;
  SpeakOnOne(request, on_event, on_audio);
}

void SynthesisPool::SpeakOnOne(const SynthesisRequest& request,
                               const SynthesisEventHandler& on_event,
                               const AudioHandler& on_audio) {
  Lease lease = Acquire();
  if (ConversionTally* tally = CurrentConversionTally())
    tally->workers = std::max(tally->workers, 1);
  lease.Synthesize(request, on_event, on_audio);
}

void SynthesisPool::SynthesizePhonemes(std::int32_t voice_index, std::int32_t rate,
                                       std::u16string_view text, const std::string& ipa,
                                       const SynthesisEventHandler& on_event,
                                       const AudioHandler& on_audio) {
  CheckLength(text);
  SynthesisRequest request;
  request.voice = VoiceAt(voice_index);
  request.rate = rate;
  request.text = text;
  request.phonemes = ipa;
  SpeakOnOne(request, on_event, on_audio);
}

void SynthesisPool::SynthesizeSsml(std::int32_t voice_index, std::int32_t rate,
                                   std::u16string_view document,
                                   const SynthesisEventHandler& on_event,
                                   const AudioHandler& on_audio) {
  const Voice& voice = VoiceAt(voice_index);
  if (voice.synthesizer != SynthesizerKind::kEspeakNg) {
    throw ArgumentError("Only eSpeak NG's voices read SSML themselves");
  }
  CheckLength(document);
  SynthesisRequest request;
  request.voice = voice;
  request.rate = rate;
  request.text = document;
  request.markup = TextMarkup::kSsml;
  SpeakOnOne(request, on_event, on_audio);
}

std::string SynthesisPool::ReadDocument(std::u16string_view document) {
  CheckLength(document);
  EnsureStarted();
  return Acquire().ReadDocument(document);
}

PcmAudio SynthesisPool::SynthesizeWhole(std::int32_t voice_index, std::int32_t rate,
                                        std::u16string_view text,
                                        const SynthesisEventHandler& on_event) {
  const Voice& voice = VoiceAt(voice_index);
  PcmAudio audio;
  audio.sample_rate = voice.sample_rate;
  Synthesize(voice, rate, text, on_event, [&](std::span<const std::int16_t> samples) {
    audio.samples.insert(audio.samples.end(), samples.begin(), samples.end());
  });
  return audio;
}

std::unique_ptr<WorkerProcess> SynthesisPool::StartWorker() {
  auto worker =
      std::make_unique<WorkerProcess>(spawner_, options_.worker_program, options_.stall_timeout,
                                      options_.lexicons ? options_.lexicons->Descriptor() : -1);
  std::lock_guard lock(mutex_);
  pids_.push_back(worker->Pid());
  return worker;
}

void SynthesisPool::Forget(pid_t pid) {
  std::lock_guard lock(mutex_);
  std::erase(pids_, pid);
}

std::size_t SynthesisPool::PieceUnits() const {
  return options_.piece_units > 0 ? options_.piece_units : kDefaultPieceUnits;
}

SynthesisPool::Lease SynthesisPool::Acquire() { return {this, TakeWorker(true)}; }

SynthesisPool::Lease SynthesisPool::TryAcquireSpare() {
  std::unique_ptr<WorkerProcess> worker = TakeWorker(false);
  if (worker == nullptr) return {};
  return {this, std::move(worker)};
}

bool SynthesisPool::HasSpare() const {
  std::lock_guard lock(mutex_);
  return waiting_ == 0 && (!idle_.empty() || alive_ < max_workers_);
}

int SynthesisPool::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// `wait` is the caller that needs a worker for its own conversion; without it, the caller only
// takes what nobody else is waiting for.
std::unique_ptr<WorkerProcess> SynthesisPool::TakeWorker(bool wait) {
  std::vector<std::unique_ptr<WorkerProcess>> dead;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!wait && waiting_ > 0) return nullptr;
    // The most recently used worker first: its memory is the warmest.
    while (!idle_.empty()) {
      std::unique_ptr<WorkerProcess> worker = std::move(idle_.back());
      idle_.pop_back();
      if (worker->Healthy()) {
        lock.unlock();
        return worker;
      }
      // Died while idle (killed from outside, say): replace it without failing anyone.
      std::erase(pids_, worker->Pid());
      --alive_;
      CountReplaced("gone");
      dead.push_back(std::move(worker));
    }
    if (alive_ < max_workers_) {
      ++alive_;
      lock.unlock();
      dead.clear();
      try {
        return StartWorker();
      } catch (...) {
        lock.lock();
        --alive_;
        worker_free_.notify_one();
        if (!wait) return nullptr;  // a spare is a bonus; its conversion goes on without it
        throw;
      }
    }
    if (!wait) return nullptr;
    ++waiting_;
    const auto wait_start = std::chrono::steady_clock::now();
    worker_free_.wait(lock);
    --waiting_;
    if (ConversionTally* tally = CurrentConversionTally()) {
      tally->worker_wait_seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wait_start).count();
    }
  }
}

void SynthesisPool::Release(std::unique_ptr<WorkerProcess> worker) {
  if (worker == nullptr) return;
  if (worker->Healthy()) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(worker));
    worker_free_.notify_one();
    return;
  }
  pid_t pid = worker->Pid();
  const std::string cause(worker->EndCause());
  worker.reset();  // reaps the process, outside the lock
  Forget(pid);
  std::lock_guard lock(mutex_);
  --alive_;
  CountReplaced(cause);
  worker_free_.notify_one();
}

void SynthesisPool::CountReplaced(std::string_view cause) {
  auto it = std::find_if(replaced_.begin(), replaced_.end(),
                         [&](const auto& entry) { return entry.first == cause; });
  if (it == replaced_.end()) {
    replaced_.emplace_back(cause, 1);
  } else {
    ++it->second;
  }
}

PoolFigures SynthesisPool::Figures() const {
  std::lock_guard lock(mutex_);
  return {alive_, static_cast<int>(idle_.size()), waiting_, replaced_};
}

SynthesisPool::Lease::Lease(SynthesisPool* pool, std::unique_ptr<WorkerProcess> worker)
    : pool_(pool), worker_(std::move(worker)) {}

SynthesisPool::Lease::Lease() = default;

SynthesisPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), worker_(std::move(other.worker_)) {}

SynthesisPool::Lease& SynthesisPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (pool_ != nullptr) pool_->Release(std::move(worker_));
    pool_ = std::exchange(other.pool_, nullptr);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

SynthesisPool::Lease::~Lease() {
  if (pool_ != nullptr) pool_->Release(std::move(worker_));
}

void SynthesisPool::Lease::Synthesize(const SynthesisRequest& request,
                                      const SynthesisEventHandler& on_event,
                                      const AudioHandler& on_audio) {
  worker_->Synthesize(request, on_event, on_audio, pool_->options_.stall_timeout);
}

std::string SynthesisPool::Lease::ReadDocument(std::u16string_view document) {
  return worker_->ReadDocument(document, pool_->options_.stall_timeout);
}

std::vector<pid_t> SynthesisPool::WorkerProcessIds() const {
  std::lock_guard lock(mutex_);
  return pids_;
}

}  // namespace quellorn::engine
