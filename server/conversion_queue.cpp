/*
 * Hands out a fixed number of places to conversions and makes the rest wait, within a count and a
 * byte limit. WaitForTurn takes a place and returns a Turn, whose destructor gives it back through
 * EndTurn, which wakes one waiter. The counters change only under mutex_, and the queue must
 * outlive its turns.
 */
#include "server/conversion_queue.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>

#include "platform/ini/ini_file.h"

namespace quellorn {
namespace {

constexpr std::string_view kQueueSection = "Queue";

std::size_t PhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::size_t{2} << 30;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

}  // namespace

QueueLimits DefaultQueueLimits() {
  QueueLimits limits;
  // The engine's own count of voice workers (SynthesisOptions::max_workers at 0).
  limits.running = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  // Eight cores give 8 and 32; a core count that is unknown comes as 0 and gives 2 and 8.
  limits.waiting = 4 * limits.running;
  limits.waiting_text_bytes = PhysicalMemory() / 8;
  return limits;
}

QueueLimits ReadQueueLimits(const std::string& settings_file) {
  QueueLimits limits = DefaultQueueLimits();
  const TIniFile file(settings_file);
  const std::int32_t waiting = file.ReadInteger(kQueueSection, "Waiting", -1);
  if (waiting >= 0) limits.waiting = waiting;
  const std::int32_t text_mib = file.ReadInteger(kQueueSection, "WaitingTextMiB", -1);
  if (text_mib >= 0) limits.waiting_text_bytes = static_cast<std::size_t>(text_mib) << 20;
  return limits;
}

ConversionQueue::Turn ConversionQueue::WaitForTurn(std::size_t text_bytes) {
  std::unique_lock lock(mutex_);
  // The waiting limits count only when no place is free: otherwise a text of any size runs at
  // once.
  if (running_ >= limits_.running) {
    if (waiting_ >= limits_.waiting) {
      throw QueueFullError("The server is busy: " + std::to_string(waiting_) +
                           " conversions are waiting already, as many as may");
    }
    // Subtracting cannot wrap, as the waiting bytes never pass the limit, while a sum could: with
    // 70 of 100 held, 30 more may wait and 31 may not.
    if (text_bytes > limits_.waiting_text_bytes - waiting_text_bytes_) {
      throw QueueFullError("The server is busy: the conversions waiting hold " +
                           std::to_string(waiting_text_bytes_) + " bytes of text, and " +
                           std::to_string(text_bytes) + " more would pass the " +
                           std::to_string(limits_.waiting_text_bytes) + " that may wait");
    }
    ++waiting_;
    waiting_text_bytes_ += text_bytes;
    // Tested again on waking, since a newcomer can take the freed place first.
    turn_free_.wait(lock, [&] { return running_ < limits_.running; });
    --waiting_;
    waiting_text_bytes_ -= text_bytes;
  }
  ++running_;
  return Turn(this);
}

int ConversionQueue::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void ConversionQueue::EndTurn() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  turn_free_.notify_one();
}

// The emptied source ends nothing, so each place is given back once.
ConversionQueue::Turn::Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}

ConversionQueue::Turn::~Turn() {
  if (queue_ != nullptr) queue_->EndTurn();
}

}  // namespace quellorn
