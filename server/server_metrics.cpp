/*
 * Keeps the server's figures and serves them to Prometheus over HTTP. ServerMetrics registers its
 * series when it is built and raises them as events are reported. MetricsListener answers a scrape
 * by collecting three sources in turn: that registry, LiveFigures, which asks its callbacks and
 * the system at that moment, and ScrapeFigures, which counts the scrapes themselves. The families
 * are joined and serialized as one text. ServerMetrics works without a listener, but a listener
 * needs one to take its registry from.
 */
#include "server/server_metrics.h"

#include <dirent.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/ascii.h"
#include "common/errors.h"
#include "server/metrics_settings.h"
#include "server/output_formats.h"
#include "server/server_activity.h"

namespace quellorn {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The position of a name here is also its index in listings_, so the constructor and
// ListingAnswered must both go by this array.
constexpr std::string_view kListings[] = {"voices", "wave_formats"};

constexpr std::string_view kMetricsPath = "/metrics";
// The text format's version 0.0.4, which Prometheus asks for and parses.
constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
// As many as the system allows: clients that reach the port all at once (hundreds of idle
// ones, say) are accepted without a second's retry each, and a scrape among them with them.
constexpr int kMetricsListenBacklog = SOMAXCONN;

// Seconds, from a short text to one that keeps a worker for minutes.
const prometheus::Histogram::BucketBoundaries kConversionBuckets = {
    0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};
// Seconds; most conversions find a worker at once.
const prometheus::Histogram::BucketBoundaries kWaitBuckets = {0.001, 0.01, 0.05, 0.1, 0.5,
                                                              1,     5,    10,   30,  60};

// A ClientMetric has a separate slot for each metric type, and the serializer reads the one that
// the family's type names. `type` must therefore be the type given to Family; anything but Counter
// is stored as a gauge.
ClientMetric Value(double value, MetricType type, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  if (type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return metric;
}

MetricFamily Family(std::string name, std::string help, MetricType type,
                    std::vector<ClientMetric> metrics) {
  return {std::move(name), std::move(help), type, std::move(metrics)};
}

// What /proc says of this process; empty when it cannot be read.
struct ProcessFigures {
  // User and system time together. This and the other figures stay 0 when their source cannot be
  // read, and are then reported as 0.
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double start_time_seconds = 0;
  double open_fds = 0;
  double max_fds = 0;
};

// Finds the line "btime <seconds>", the boot time since the Unix epoch, by reading the first word
// of each line. Returns 0 when there is no such line or its number does not parse.
double BootTimeSeconds() {
  std::ifstream stat("/proc/stat");
  std::string key;
  double value = 0;
  while (stat >> key) {
    if (key == "btime" && stat >> value) return value;
    // Drops the rest of the line, so that the next word read is again a key and not one of this
    // key's numbers.
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  std::ifstream file("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold blanks: the fields are counted after it.
  const std::size_t after_name = stat.rfind(')');
  if (after_name != std::string::npos) {
    // Skips the parenthesis and the blank after it: "12 (a b) S 1" leaves "S 1", whose first value
    // is field 3.
    std::istringstream fields(stat.substr(after_name + 2));
    // Field n is therefore values[n - 3]: utime is at 11, starttime at 19 and rss, the last one
    // used, at 21, hence the need for at least 22 values.
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    // Fields 3 on: utime is the 14th, stime the 15th, starttime the 22nd, vsize the 23rd,
    // rss the 24th.
    if (values.size() >= 22) {
      const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      const auto page = static_cast<double>(::sysconf(_SC_PAGESIZE));
      // Both times are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make 3
      // seconds.
      figures.cpu_seconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;
      // starttime counts ticks from boot, so the boot time is added to place it on the Unix clock.
      figures.start_time_seconds = BootTimeSeconds() + std::stod(values[19]) / ticks;
      figures.virtual_bytes = std::stod(values[20]);
      // rss is in pages, unlike vsize, which is already in bytes: 2560 pages of 4096 bytes are
      // 10485760 bytes.
      figures.resident_bytes = std::stod(values[21]) * page;
    }
  }
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    int entries = 0;
    while (const dirent* entry = ::readdir(folder)) {
      // Leaves out "." and ".."; the other entries are named by descriptor numbers.
      if (entry->d_name[0] != '.') ++entries;
    }
    ::closedir(folder);
    figures.open_fds = entries - 1;  // the folder's own descriptor
  }
  rlimit limit{};
  // The soft limit, which is the one that makes opening a further descriptor fail.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    figures.max_fds = static_cast<double>(limit.rlim_cur);
  return figures;
}

}  // namespace

// The pointers kept here refer to objects that the registry owns. They stay valid as long as it
// lives, so later events can raise a figure without looking its family up again.
ServerMetrics::ServerMetrics() : registry_(std::make_shared<prometheus::Registry>()) {
  conversions_ = &prometheus::BuildCounter()
                      .Name("quellorn_conversions_total")
                      .Help("Conversions that ended, by output format and result")
                      .Register(*registry_);
  // Every series there can be, from the start, so that a rate over them never starts late.
  for (const OutputFormat& format : kOutputFormats) {
    for (const char* result : {"ok", "failed"}) {
      conversions_->Add({{"format", std::string(format.name)}, {"result", result}});
    }
  }
  // For conversions whose format is not in the table, so that those too have both results from the
  // start.
  for (const char* result : {"ok", "failed"}) {
    conversions_->Add({{"format", "other"}, {"result", result}});
  }
  conversion_seconds_ = &prometheus::BuildHistogram()
                             .Name("quellorn_conversion_duration_seconds")
                             .Help("Wall time of a conversion, from its request's start")
                             .Register(*registry_)
                             .Add({}, kConversionBuckets);
  worker_wait_seconds_ = &prometheus::BuildHistogram()
                              .Name("quellorn_worker_wait_seconds")
                              .Help("Time a conversion waited for a voice worker to come free")
                              .Register(*registry_)
                              .Add({}, kWaitBuckets);
  text_bytes_ = &prometheus::BuildCounter()
                     .Name("quellorn_text_bytes_total")
                     .Help("Bytes of text files read for conversions")
                     .Register(*registry_)
                     .Add({});
  audio_seconds_ = &prometheus::BuildCounter()
                        .Name("quellorn_audio_seconds_total")
                        .Help("Seconds of speech written by conversions that succeeded")
                        .Register(*registry_)
                        .Add({});
  auto& listings = prometheus::BuildCounter()
                       .Name("quellorn_listings_total")
                       .Help("Listings answered, by list")
                       .Register(*registry_);
  for (std::size_t i = 0; i < std::size(kListings); ++i) {
    listings_[i] = &listings.Add({{"list", std::string(kListings[i])}});
  }
  auto& refused = prometheus::BuildCounter()
                      .Name("quellorn_requests_refused_total")
                      .Help("Connections closed without an answer, by reason")
                      .Register(*registry_);
  // Index 0 gets no series, and RequestRefused tests for an unset entry before it counts.
  for (std::size_t i = 1; i < RefusalCounts::kReasons; ++i) {
    refused_[i] =
        &refused.Add({{"reason", http::RequestRefusalName(static_cast<http::RequestRefusal>(i))}});
  }
  shed_ = &prometheus::BuildCounter()
               .Name("quellorn_connections_shed_total")
               .Help("Silent connections closed so that newer clients got a descriptor")
               .Register(*registry_)
               .Add({});
}

ServerMetrics::~ServerMetrics() = default;

// Add returns the existing counter when the labels are known. The label is format_label, not the
// name the request gave, since each new name would otherwise leave a lasting series of its own.
void ServerMetrics::ConversionEnded(const ConversionRecord& record) {
  conversions_->Add({{"format", record.format_label}, {"result", record.failure ? "failed" : "ok"}})
      .Increment();
  conversion_seconds_->Observe(record.seconds);
  // Only the conversions that came as far as asking for a worker.
  if (record.workers > 0 || record.worker_wait_seconds > 0) {
    worker_wait_seconds_->Observe(record.worker_wait_seconds);
  }
  // Text counts even when the conversion failed, audio only when it succeeded, so the two totals
  // do not cover the same conversions.
  text_bytes_->Increment(static_cast<double>(record.text_bytes));
  if (!record.failure) audio_seconds_->Increment(record.audio_seconds);
}

// A name that is not in kListings counts nothing.
void ServerMetrics::ListingAnswered(std::string_view list) {
  for (std::size_t i = 0; i < std::size(kListings); ++i) {
    if (kListings[i] == list) listings_[i]->Increment();
  }
}

// A shed connection is counted in shed_ alone and its `refusal` is ignored, so adding the two
// metrics together counts no connection twice.
void ServerMetrics::RequestRefused(http::RequestRefusal refusal, bool shed) {
  if (shed) {
    shed_->Increment();
  } else {
    const auto reason = static_cast<std::size_t>(refusal);
    if (reason < refused_.size() && refused_[reason] != nullptr) refused_[reason]->Increment();
  }
}

// The figures that are read when a scrape asks, not counted as they change.
class MetricsListener::LiveFigures : public prometheus::Collectable {
 public:
  explicit LiveFigures(LiveFigureSources sources) : sources_(std::move(sources)) {}

  // Runs once for each scrape and calls the sources afresh. A source that is not set leaves its
  // families out of the answer, where a 0 would look like a measurement.
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> families;
    if (sources_.workers) AddWorkers(sources_.workers(), families);
    if (sources_.open_connections) {
      families.push_back(Family(
          "quellorn_connections_open", "Connections accepted and not closed", MetricType::Gauge,
          {Value(static_cast<double>(sources_.open_connections()), MetricType::Gauge)}));
    }
    AddProcess(ReadProcessFigures(), families);
    return families;
  }

 private:
  static void AddWorkers(const WorkerCounts& counts, std::vector<MetricFamily>& families) {
    families.push_back(Family("quellorn_workers", "Voice worker processes, by state",
                              MetricType::Gauge,
                              {Value(counts.busy, MetricType::Gauge, {{"state", "busy"}}),
                               Value(counts.idle, MetricType::Gauge, {{"state", "idle"}})}));
    families.push_back(Family("quellorn_conversions_waiting",
                              "Conversions waiting for a voice worker", MetricType::Gauge,
                              {Value(counts.waiting, MetricType::Gauge)}));
    // One series for each cause in `counts`. They are counters although they are read live,
    // because the source supplies running totals, not changes.
    std::vector<ClientMetric> replaced;
    for (const auto& [cause, count] : counts.replaced) {
      replaced.push_back(
          Value(static_cast<double>(count), MetricType::Counter, {{"cause", cause}}));
    }
    families.push_back(Family("quellorn_worker_restarts_total",
                              "Voice workers replaced after they ended, by cause",
                              MetricType::Counter, std::move(replaced)));
  }

  static void AddProcess(const ProcessFigures& figures, std::vector<MetricFamily>& families) {
    // Passes one type to both the family and its value, so that the value lands in the slot the
    // serializer reads.
    auto one = [&](const char* name, const char* help, MetricType type, double value) {
      families.push_back(Family(name, help, type, {Value(value, type)}));
    };
    one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        MetricType::Counter, figures.cpu_seconds);
    one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
        figures.resident_bytes);
    one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
        figures.virtual_bytes);
    one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        MetricType::Gauge, figures.start_time_seconds);
    one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
        figures.open_fds);
    one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
        figures.max_fds);
  }

  const LiveFigureSources sources_;
};

// The scrapes' own figures, under the names prometheus-cpp's listener gave them before this
// one took its place, so that what watched them goes on working.
class MetricsListener::ScrapeFigures {
 public:
  // Has a registry of its own, so the scrape figures belong to the listener and do not enter the
  // one that ServerMetrics fills.
  ScrapeFigures()
      : registry_(std::make_shared<prometheus::Registry>()),
        bytes_(prometheus::BuildCounter()
                   .Name("exposer_transferred_bytes_total")
                   .Help("Transferred bytes to metrics services")
                   .Register(*registry_)
                   .Add({})),
        scrapes_(prometheus::BuildCounter()
                     .Name("exposer_scrapes_total")
                     .Help("Number of times metrics were scraped")
                     .Register(*registry_)
                     .Add({})),
        latencies_(
            prometheus::BuildSummary()
                .Name("exposer_request_latencies")
                .Help("Latencies of serving scrape requests, in microseconds")
                .Register(*registry_)
                .Add({}, prometheus::Summary::Quantiles{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}})) {
  }

  const prometheus::Registry& Registry() const { return *registry_; }

  // Latency is observed in microseconds, as the metric's help text says: 2.5 ms becomes 2500.
  void Served(std::size_t bytes, std::chrono::steady_clock::duration took) {
    latencies_.Observe(
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    bytes_.Increment(static_cast<double>(bytes));
    scrapes_.Increment();
  }

 private:
  // Must stay declared before the references: members are initialised in this order, and the
  // references are taken from families registered here.
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Counter& bytes_;
  prometheus::Counter& scrapes_;
  prometheus::Summary& latencies_;
};

// Sets up the address, port, backlog and handler before SetActive opens the port, so that the
// first request already finds a handler. When listening fails the constructor throws, and no
// listener exists.
MetricsListener::MetricsListener(const MetricsSettings& settings, const ServerMetrics& metrics,
                                 LiveFigureSources sources)
    : registry_(metrics.Registry()),
      live_(std::make_unique<LiveFigures>(std::move(sources))),
      scrapes_(std::make_unique<ScrapeFigures>()) {
  server_.SetDefaultPort(settings.port);
  server_.SetBindAddress(settings.address);
  server_.SetListenBacklog(kMetricsListenBacklog);
  // Captures `this`, so the listener must stay at the same address while the server can call the
  // handler.
  server_.SetOnCommandGet([this](const http::HttpRequest& request, http::HttpResponse& response) {
    Answer(request, response);
  });
  try {
    server_.SetActive(true);
  } catch (const std::exception& error) {
    // The socket's reason comes on two lines ("Socket Error # 13", "Permission denied."); the
    // log's line holds one.
    std::string reason = error.what();
    // Replaces the first line break alone: the example above becomes "Socket Error # 13:
    // Permission denied."
    if (const std::size_t line_end = reason.find('\n'); line_end != std::string::npos) {
      reason.replace(line_end, 1, ": ");
    }
    throw Exception("Cannot listen for metrics on " + settings.Endpoint() + ": " + reason);
  }
}

// Defined here, where LiveFigures and ScrapeFigures are complete types, as the unique_ptr members
// need for deleting them.
MetricsListener::~MetricsListener() = default;

std::uint16_t MetricsListener::Port() const { return server_.BoundPort(); }

// The path is tested before the method, so a POST to an unknown path gets 404 and a POST to
// /metrics gets 405. Neither counts as a scrape.
void MetricsListener::Answer(const http::HttpRequest& request, http::HttpResponse& response) const {
  if (request.path != kMetricsPath) {
    response = {"Not Found\n", 404, "text/plain; charset=utf-8"};
    return;
  }
  if (!EqualsIgnoringAsciiCase(request.method, "GET") &&
      !EqualsIgnoringAsciiCase(request.method, "HEAD")) {
    response = {"Method Not Allowed\n", 405, "text/plain; charset=utf-8"};
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<MetricFamily> families = registry_->Collect();
  // The elements of a braced list are constant, so `more` is a copy of each, from which the
  // families can be moved. Names must differ between the three sources, as families of the same
  // name are not merged.
  for (std::vector<MetricFamily> more : {live_->Collect(), scrapes_->Registry().Collect()}) {
    std::move(more.begin(), more.end(), std::back_inserter(families));
  }
  response.body = prometheus::TextSerializer().Serialize(families);
  response.content_type = kMetricsContentType;
  // Recorded after the body is built, so a scrape reports those before it and not itself; the
  // first one shows 0 scrapes. The time covers collecting and serializing, not sending.
  scrapes_->Served(response.body.size(), std::chrono::steady_clock::now() - start);
}

}  // namespace quellorn
