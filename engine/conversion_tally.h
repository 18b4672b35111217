#pragma once

// What one conversion took, gathered on the thread that runs it for whoever started it there:
// the server opens a tally around a request and reads it afterwards for its log line and its
// metrics. The engine object runs its conversions on the caller's thread, so the pool and the
// engine add to the tally of the thread they are called on; with no tally open they add nothing.

namespace quellorn::engine {

struct ConversionTally {
  double audio_seconds = 0;        // speech written, at the voice's sample rate
  double worker_wait_seconds = 0;  // waiting for a worker to come free, in all
  int workers = 0;                 // the most voice workers that spoke it at once
};

// The tally open on this thread; nullptr when none is.
inline ConversionTally*& CurrentConversionTally() {
  thread_local ConversionTally* current = nullptr;
  return current;
}

// Opens `tally` on this thread for the scope's length; the one open before comes back after it.
class ConversionTallyScope {
 public:
  explicit ConversionTallyScope(ConversionTally& tally) : previous_(CurrentConversionTally()) {
    CurrentConversionTally() = &tally;
  }
  ~ConversionTallyScope() { CurrentConversionTally() = previous_; }
  ConversionTallyScope(const ConversionTallyScope&) = delete;
  ConversionTallyScope& operator=(const ConversionTallyScope&) = delete;

 private:
  ConversionTally* previous_;
};

}  // namespace quellorn::engine
