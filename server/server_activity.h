#pragma once

// What the server reports to its operator about its work: a log line for every conversion as it
// ends, with its failure's reason; the requests refused, counted and summed up in a line at most
// once a summary interval, so that a flood of them cannot fill the disk; and the same figures to
// the metrics, when they are on. Listings are counted, not logged. Safe to use from several
// threads: the connection threads report to one instance.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/http_exchange.h"
#include "server/activity_log.h"

namespace quellorn {

class ServerMetrics;

// One conversion as it ended.
struct ConversionRecord {
  std::string client;  // "192.0.2.7:51234"
  std::string text_file;
  std::string output_path;
  std::int32_t voice_index = 0;
  std::string voice_name;    // "" when it could not be had
  std::string format;        // as the request named it
  std::string format_label;  // a format of the table, or "other": for counting
  std::int32_t quality_index = 0;
  std::int32_t rate = 0;
  std::size_t text_bytes = 0;
  double audio_seconds = 0;
  double seconds = 0;  // wall time, from the request's start
  double worker_wait_seconds = 0;
  int workers = 0;
  std::optional<std::string> failure;  // the reason; nothing when it succeeded
};

// The line and fields of a conversion's record.
LogRecord ConversionLogRecord(const ConversionRecord& record);

// The refused requests of one summary: how many of each reason, and the connections shed.
struct RefusalCounts {
  static constexpr std::size_t kReasons = http::kRequestRefusals;  // kNone among them
  std::array<std::uint64_t, kReasons> by_reason{};
  std::uint64_t shed = 0;
  bool Empty() const;
};

// The summary line of refusals counted over `interval`.
LogRecord RefusalLogRecord(const RefusalCounts& counts, std::chrono::milliseconds interval);

class ServerActivity {
 public:
  // `metrics` may be nullptr (metrics off); it must outlive this instance.
  explicit ServerActivity(std::unique_ptr<ActivityLog> log, ServerMetrics* metrics = nullptr,
                          std::chrono::milliseconds summary_interval = std::chrono::seconds(1));
  // Writes the refusals not yet summed up, then ends the summary's thread.
  ~ServerActivity();
  ServerActivity(const ServerActivity&) = delete;
  ServerActivity& operator=(const ServerActivity&) = delete;

  void ConversionEnded(const ConversionRecord& record);
  // "voices" or "wave_formats".
  void ListingAnswered(std::string_view list);
  void RequestRefused(http::RequestRefusal refusal, bool shed);
  // A line of the server's own (the metrics listener's failure, say).
  void Note(LogPriority priority, const std::string& message);

 private:
  void SummarizeLoop();

  std::unique_ptr<ActivityLog> log_;
  ServerMetrics* const metrics_;
  const std::chrono::milliseconds summary_interval_;

  // Counted without the lock, since a flood of refusals comes from many connection threads at
  // once; the last is the connections shed. `counted_` says something came since the last line.
  std::array<std::atomic<std::uint64_t>, RefusalCounts::kReasons + 1> counting_{};
  std::atomic<bool> counted_{false};

  std::mutex mutex_;  // guards the members below
  std::condition_variable wake_;
  bool ending_ = false;
  std::thread summarizer_;  // last: started once the rest exists
};

}  // namespace quellorn
