#pragma once

// One running voice worker seen from the engine: the child process, its socket and the voice
// list it announced. Used by one thread at a time; the pool hands it from thread to thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/spawn.h"
#include "engine/synthesis/synthesis_events.h"
#include "engine/synthesis/worker_protocol.h"

namespace quellorn::engine {

class WorkerProcess {
 public:
  // Starts `program` on `spawner`'s thread with nothing but its socket, and the lexicons' table
  // `lexicons` unless that is -1 (LexiconTable::Descriptor), open (and /dev/null as standard
  // input and output), and waits up to `timeout` for its voice list. Throws EngineError.
  WorkerProcess(SpawnThread& spawner, const std::string& program, std::chrono::milliseconds timeout,
                int lexicons = -1);
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  // Lets a healthy worker end by closing its socket; a stuck one is killed. Always reaps.
  ~WorkerProcess();

  const std::vector<Voice>& Voices() const { return voices_; }
  pid_t Pid() const { return pid_; }

  // False once the worker failed, died or said something unasked-for.
  bool Healthy() const;
  // Why a worker that is no longer Healthy went, as a short word for counting: "signal" (killed
  // by a signal it did not get from us), "exit", "silent" (stopped for saying nothing),
  // "protocol" (said something out of turn), "abandoned" (stopped mid-answer because the
  // conversion failed on our side), "gone" (ended between conversions). Empty while healthy.
  std::string_view EndCause() const;

  // Runs one synthesis, passing its events to `on_event` and its speech to `on_audio` on this
  // thread, as they arrive; either may be empty. When the worker dies, stops answering for
  // `stall_timeout` or breaks the protocol, it is killed, no longer Healthy, and EngineError
  // says what happened. What a handler throws is passed on, and leaves the worker killed too,
  // since it is then mid-answer.
  void Synthesize(const SynthesisRequest& request, const SynthesisEventHandler& on_event,
                  const AudioHandler& on_audio, std::chrono::milliseconds stall_timeout);

  // Has the worker read a document (document_reading.h) within `timeout`, and returns the
  // reading as EncodeTextReading gave it. A document the worker could not read throws
  // EngineError with the reason; a worker that died or ran out of time is killed, as above.
  std::string ReadDocument(std::u16string_view document, std::chrono::milliseconds timeout);

 private:
  // Kills the worker if it still runs, reaps it and says how it ended. `cause` is what
  // EndCause says; without one it is what the wait status shows.
  std::string Stop(const char* cause = nullptr);
  [[noreturn]] void ThrowWhyItWent(const ChannelError& error, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool broken_ = false;
  std::optional<int> end_status_;  // as waitpid gave it
  const char* end_cause_ = "";
  Channel channel_;
  std::vector<Voice> voices_;
  // One audio message at a time passes through here: the largest a worker sends, reused.
  std::vector<std::int16_t> piece_;
};

}  // namespace quellorn::engine
