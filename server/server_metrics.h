#pragma once

// The server's figures in Prometheus's form, through prometheus-cpp: what the conversions,
// listings and refused requests add up to (ServerMetrics, fed by ServerActivity), and the
// listener that serves them with the figures read at each scrape (MetricsListener): the voice
// workers, the open connections and the process's own. The listener is a THttpServer like the
// conversion port's, so that silent and slow clients meet the same deadlines and limits there
// and none of them holds up a scrape. Safe to use from several threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http_exchange.h"
#include "platform/http/http_server.h"

namespace prometheus {
class Counter;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace quellorn {

struct ConversionRecord;
struct MetricsSettings;

class ServerMetrics {
 public:
  ServerMetrics();
  ~ServerMetrics();
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  void ConversionEnded(const ConversionRecord& record);
  void ListingAnswered(std::string_view list);
  void RequestRefused(http::RequestRefusal refusal, bool shed);

  const std::shared_ptr<prometheus::Registry>& Registry() const { return registry_; }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* conversions_;
  prometheus::Histogram* conversion_seconds_;
  prometheus::Histogram* worker_wait_seconds_;
  prometheus::Counter* text_bytes_;
  prometheus::Counter* audio_seconds_;
  // Looked up once: a flood of refusals, or of listings, costs an increment each.
  std::array<prometheus::Counter*, 2> listings_{};
  std::array<prometheus::Counter*, http::kRequestRefusals> refused_{};
  prometheus::Counter* shed_;
};

// The voice workers at one moment.
struct WorkerCounts {
  int busy = 0;
  int idle = 0;
  int waiting = 0;                                              // conversions waiting for a worker
  std::vector<std::pair<std::string, std::uint64_t>> replaced;  // cause, count
};

// Where the figures read at each scrape come from; an empty one is left out.
struct LiveFigureSources {
  std::function<WorkerCounts()> workers;
  std::function<std::size_t()> open_connections;
};

class MetricsListener {
 public:
  // Serves `metrics` and the live figures at /metrics on the address and port of `settings`;
  // any other path is 404. Throws Exception, naming the address and why, when it cannot listen
  // there ("Cannot listen for metrics on 127.0.0.1:9464: Could not bind socket. Address and port
  // are already in use.").
  MetricsListener(const MetricsSettings& settings, const ServerMetrics& metrics,
                  LiveFigureSources sources);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // The port listened on (the one chosen by the system for Port=0).
  std::uint16_t Port() const;

 private:
  class LiveFigures;
  class ScrapeFigures;
  void Answer(const http::HttpRequest& request, http::HttpResponse& response) const;

  const std::shared_ptr<prometheus::Registry> registry_;
  const std::unique_ptr<LiveFigures> live_;
  const std::unique_ptr<ScrapeFigures> scrapes_;
  // Last, so that it stops first: its connection threads use the members above.
  http::THttpServer server_;
};

}  // namespace quellorn
