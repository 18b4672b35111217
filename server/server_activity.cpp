/*
 * Turns the server's events into log records and passes conversions, listings and refusals to the
 * metrics when there are any. A conversion or a note is written on the caller's own thread. A
 * refusal adds to an atomic slot and, when it is the first since the last summary, wakes the
 * summary thread, which empties the slots and writes one record for all it found. The two sides
 * meet in counting_ and counted_; mutex_ and wake_ serve the sleeping and the ending.
 */
#include "server/server_activity.h"

#include <cstdio>
#include <utility>

#include "server/server_metrics.h"

namespace quellorn {
namespace {

// Keeps trailing zeros, so 1.5 with 2 decimals gives "1.50"; a result longer than 63 characters is
// cut to fit the buffer.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

// Gives the same figures twice: in one line, where free text is quoted or escaped, and in fields,
// which take the strings unaltered. An empty client shows as "-" in the line but stays empty in
// its field.
LogRecord ConversionLogRecord(const ConversionRecord& record) {
  LogRecord out;
  out.priority = record.failure ? LogPriority::kErr : LogPriority::kInfo;
  const std::string result = record.failure ? "failed" : "ok";
  std::string& line = out.message;
  line = "convert client=" + (record.client.empty() ? std::string("-") : record.client);
  line += " textfile=" + QuotedForLog(record.text_file);
  line += " output=" + QuotedForLog(record.output_path);
  line += " voice=" + std::to_string(record.voice_index);
  line += " voice_name=" + QuotedForLog(record.voice_name);
  line += " format=" + QuotedForLog(record.format);
  line += " quality=" + std::to_string(record.quality_index);
  line += " rate=" + std::to_string(record.rate);
  line += " text_bytes=" + std::to_string(record.text_bytes);
  line += " audio_seconds=" + Fixed(record.audio_seconds, 2);
  line += " seconds=" + Fixed(record.seconds, 3);
  line += " workers=" + std::to_string(record.workers);
  line += record.failure ? " failed: " + EscapeControlCharacters(*record.failure) : " ok";
  out.fields = {
      {"QUELLORN_EVENT", "convert"},
      {"QUELLORN_RESULT", result},
      {"QUELLORN_CLIENT", record.client},
      {"QUELLORN_TEXT_FILE", record.text_file},
      {"QUELLORN_OUTPUT", record.output_path},
      {"QUELLORN_VOICE", std::to_string(record.voice_index)},
      {"QUELLORN_VOICE_NAME", record.voice_name},
      {"QUELLORN_FORMAT", record.format},
      {"QUELLORN_QUALITY", std::to_string(record.quality_index)},
      {"QUELLORN_RATE", std::to_string(record.rate)},
      {"QUELLORN_TEXT_BYTES", std::to_string(record.text_bytes)},
      {"QUELLORN_AUDIO_SECONDS", Fixed(record.audio_seconds, 2)},
      {"QUELLORN_SECONDS", Fixed(record.seconds, 3)},
      {"QUELLORN_WORKERS", std::to_string(record.workers)},
  };
  if (record.failure) out.fields.emplace_back("QUELLORN_REASON", *record.failure);
  return out;
}

bool RefusalCounts::Empty() const {
  if (shed != 0) return false;
  for (const std::uint64_t count : by_reason) {
    if (count != 0) return false;
  }
  return true;
}

// `counts` must not be Empty(): substr(1) drops the blank that leads `detail` and throws when
// there is none. With 3 refusals of one reason and 2 shed, the total is 5 and the detail is that
// reason's name with "=3", then "shed=2".
LogRecord RefusalLogRecord(const RefusalCounts& counts, std::chrono::milliseconds interval) {
  LogRecord out;
  out.priority = LogPriority::kWarning;
  std::uint64_t total = counts.shed;
  std::string detail;
  out.fields.emplace_back("QUELLORN_EVENT", "refused");
  for (std::size_t i = 0; i < counts.by_reason.size(); ++i) {
    if (counts.by_reason[i] == 0) continue;
    const std::string name = http::RequestRefusalName(static_cast<http::RequestRefusal>(i));
    total += counts.by_reason[i];
    detail += " " + name + "=" + std::to_string(counts.by_reason[i]);
    std::string field = "QUELLORN_REFUSED_";
    for (const char c : name) field += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    out.fields.emplace_back(field, std::to_string(counts.by_reason[i]));
  }
  if (counts.shed != 0) {
    detail += " shed=" + std::to_string(counts.shed);
    out.fields.emplace_back("QUELLORN_SHED", std::to_string(counts.shed));
  }
  out.fields.emplace_back("QUELLORN_REFUSED", std::to_string(total));
  out.message = "refused connections closed without an answer in the last " +
                Fixed(static_cast<double>(interval.count()) / 1000, 1) +
                " s: " + std::to_string(total) + " (" + detail.substr(1) + ")";
  return out;
}

ServerActivity::ServerActivity(std::unique_ptr<ActivityLog> log, ServerMetrics* metrics,
                               std::chrono::milliseconds summary_interval)
    : log_(std::move(log)),
      metrics_(metrics),
      summary_interval_(summary_interval),
      summarizer_(&ServerActivity::SummarizeLoop, this) {}

ServerActivity::~ServerActivity() {
  {
    // Set under the lock, so that the summary thread cannot find ending_ false and fall asleep
    // after the notification has passed. The join then keeps the members alive until its last
    // record is written.
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
  summarizer_.join();
}

void ServerActivity::ConversionEnded(const ConversionRecord& record) {
  if (metrics_ != nullptr) metrics_->ConversionEnded(record);
  log_->Write(ConversionLogRecord(record));
}

void ServerActivity::ListingAnswered(std::string_view list) {
  if (metrics_ != nullptr) metrics_->ListingAnswered(list);
}

void ServerActivity::RequestRefused(http::RequestRefusal refusal, bool shed) {
  if (metrics_ != nullptr) metrics_->RequestRefused(refusal, shed);
  // A shed connection goes to the slot after the last reason, whatever `refusal` holds. Counting
  // comes before the flag is raised, because the loop clears the flag before it reads the slots.
  const std::size_t reason = shed ? RefusalCounts::kReasons : static_cast<std::size_t>(refusal);
  counting_.at(reason).fetch_add(1, std::memory_order_relaxed);
  // The first since the last line wakes the summary; the lock keeps the wake from falling between
  // its look at counted_ and its wait.
  if (!counted_.load(std::memory_order_acquire) && !counted_.exchange(true)) {
    std::lock_guard lock(mutex_);
    wake_.notify_one();
  }
}

void ServerActivity::Note(LogPriority priority, const std::string& message) {
  LogRecord record;
  record.priority = priority;
  record.message = EscapeControlCharacters(message);
  record.fields.emplace_back("QUELLORN_EVENT", "note");
  log_->Write(record);
}

// The first refusal after a quiet interval is told at once; those that follow it are summed up
// for an interval from the last line, so that there is at most one line an interval however
// many come.
void ServerActivity::SummarizeLoop() {
  std::unique_lock lock(mutex_);
  // One interval back, so that the very first refusal finds its deadline already past.
  auto last_line = std::chrono::steady_clock::now() - summary_interval_;
  for (;;) {
    wake_.wait(lock, [&] { return ending_ || counted_.load(); });
    if (!ending_) {
      // With an interval of 1 s and a line at 10.0, a refusal at 10.3 is held until 11.0 with
      // those that join it; one at 20.0 is written without delay. Ending cuts the wait short.
      wake_.wait_until(lock, last_line + summary_interval_, [&] { return ending_; });
    }
    // counted_ first: what is counted after it wakes the next summary.
    counted_.store(false);
    RefusalCounts counts;
    for (std::size_t i = 0; i < RefusalCounts::kReasons; ++i) {
      counts.by_reason[i] = counting_[i].exchange(0);
    }
    counts.shed = counting_[RefusalCounts::kReasons].exchange(0);
    // A round can come up empty: a refusal that lands between the clearing of the flag and the
    // reading of its slot is taken by this round, yet its flag starts another.
    if (!counts.Empty()) {
      const auto now = std::chrono::steady_clock::now();
      const auto covered =
          std::min(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_line),
                   summary_interval_);
      last_line = now;
      // Writing happens unlocked, so that a slow log does not hold up a connection thread that
      // needs the mutex to wake the summary.
      lock.unlock();
      log_->Write(RefusalLogRecord(counts, covered));
      lock.lock();
    }
    if (ending_) return;
  }
}

}  // namespace quellorn
