#pragma once

// How many conversions may run at once, and how many may wait for their turn with their texts
// in memory. A conversion that comes when the queue is full fails at once, rather than have the
// server's memory grow with every client that asks. A conversion waits holding its text as it
// was read (one byte for each of the file's bytes, give or take its encoding), before the copies
// that speaking it makes. Safe to use from several threads.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "common/errors.h"

namespace quellorn {

struct QueueLimits {
  // Conversions that run at once: as many as the engine has voice workers.
  int running = 2;
  // Conversions that may wait for one of those to end, and the text they may hold in all.
  int waiting = 8;
  std::size_t waiting_text_bytes = std::size_t{256} << 20;
};

// For this machine: one conversion running for each core (at least two, as the engine has voice
// workers), four times as many waiting, and their texts within an eighth of the memory.
QueueLimits DefaultQueueLimits();

// The limits as the settings file's [Queue] section sets them (Waiting=, WaitingTextMiB=), the
// defaults for what it does not say or says out of range. The window never writes the section.
QueueLimits ReadQueueLimits(const std::string& settings_file);

// Raised when a conversion finds the queue full; its message says which limit it met.
class QueueFullError : public Exception {
 public:
  using Exception::Exception;
};

class ConversionQueue {
 public:
  explicit ConversionQueue(QueueLimits limits) : limits_(limits) {}
  ConversionQueue(const ConversionQueue&) = delete;
  ConversionQueue& operator=(const ConversionQueue&) = delete;

  // A conversion's place among those running; it is given up when the turn ends.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class ConversionQueue;
    explicit Turn(ConversionQueue* queue) : queue_(queue) {}
    ConversionQueue* queue_;
  };

  // Waits until the conversion, whose text is `text_bytes` long, may run. Throws QueueFullError
  // at once when as many conversions wait as may, or their texts and this one would pass the
  // limit.
  Turn WaitForTurn(std::size_t text_bytes);

  const QueueLimits& Limits() const { return limits_; }
  // How many conversions wait now.
  int Waiting() const;

 private:
  void EndTurn();

  const QueueLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable turn_free_;
  int running_ = 0;
  int waiting_ = 0;
  std::size_t waiting_text_bytes_ = 0;
};

}  // namespace quellorn
