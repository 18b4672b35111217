#include "server/server_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/fd.h"
#include "server/metrics_settings.h"
#include "server/server_activity.h"
#include "tests/support/loopback_client.h"

namespace quellorn {
namespace {

using namespace std::chrono_literals;
using test_support::ConnectLoopback;
using test_support::ReadUntilClosed;
using test_support::SendBytes;

MetricsSettings OnLoopback(std::uint16_t port = 0) { return {"127.0.0.1", port}; }

// The whole answer to `request` on a connection of its own; reads give up after `limit`, so a
// listener that never answers fails the test instead of hanging it.
std::string Exchange(std::uint16_t port, const std::string& request,
                     std::chrono::seconds limit = 30s) {
  const Fd socket = ConnectLoopback(port, limit);
  if (!socket) return {};
  SendBytes(socket.Get(), request);
  return ReadUntilClosed(socket.Get()).bytes;
}

std::string Scrape(std::uint16_t port, std::chrono::seconds limit = 30s) {
  return Exchange(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", limit);
}

TEST(MetricsListenerTest, ServesTheFiguresInPrometheusTextFormatAtMetricsAlone) {
  ServerMetrics metrics;
  ConversionRecord record;
  record.format_label = "MP3";
  record.seconds = 0.3;
  record.text_bytes = 13;
  record.audio_seconds = 0.97;
  record.workers = 1;
  metrics.ConversionEnded(record);
  LiveFigureSources sources;
  sources.workers = [] { return WorkerCounts{1, 2, 0, {{"crashed", 4}}}; };
  sources.open_connections = [] { return std::size_t{5}; };
  MetricsListener listener(OnLoopback(), metrics, sources);
  ASSERT_NE(listener.Port(), 0);

  const std::string answer = Scrape(listener.Port());
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << answer;
  for (const char* line : {
           "quellorn_conversions_total{format=\"MP3\",result=\"ok\"} 1\n",
           "quellorn_conversions_total{format=\"WAV\",result=\"failed\"} 0\n",
           "quellorn_conversion_duration_seconds_count 1\n",
           "quellorn_text_bytes_total 13\n",
           "quellorn_workers{state=\"busy\"} 1\n",
           "quellorn_workers{state=\"idle\"} 2\n",
           "quellorn_worker_restarts_total{cause=\"crashed\"} 4\n",
           "quellorn_connections_open 5\n",
           "quellorn_requests_refused_total{reason=\"head_deadline\"} 0\n",
           "# TYPE process_resident_memory_bytes gauge\n",
           // The names prometheus-cpp's own listener served, kept.
           "exposer_scrapes_total 0\n",
       }) {
    EXPECT_NE(answer.find(line), std::string::npos) << line;
  }
  EXPECT_NE(Scrape(listener.Port()).find("exposer_scrapes_total 1\n"), std::string::npos);

  struct Case {
    const char* request;
    const char* status_line;
  };
  for (const Case& c : std::vector<Case>{
           {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
           {"GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
           {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
            "HTTP/1.1 405 Method Not Allowed\r\n"},
           {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
       }) {
    SCOPED_TRACE(c.request);
    EXPECT_TRUE(Exchange(listener.Port(), c.request).starts_with(c.status_line));
  }
  // A HEAD's answer is the head alone.
  EXPECT_TRUE(Exchange(listener.Port(), "HEAD /metrics HTTP/1.1\r\n\r\n").ends_with("\r\n\r\n"));
}

// Clients that connect and send nothing, or stop halfway through their head, each wait for
// their own head's deadline: none of them holds up a scrape. prometheus-cpp's listener, with
// two threads, answered no scrape while two such clients were connected.
TEST(MetricsListenerTest, AnswersAScrapeWhileManyClientsAreSilent) {
  ServerMetrics metrics;
  MetricsListener listener(OnLoopback(), metrics, {});
  std::vector<Fd> silent;
  for (int i = 0; i < 200; ++i) {
    silent.push_back(ConnectLoopback(listener.Port(), 60s));
    ASSERT_TRUE(silent.back()) << "connection " << i;
    if (i % 2 == 1) SendBytes(silent.back().Get(), "GET /metrics HTTP/1.1\r\nHo");
  }
  // A generous limit: the scrape is answered at all, not timed (bench/server/metrics_bench.sh).
  const std::string answer = Scrape(listener.Port(), 60s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_NE(answer.find("quellorn_conversions_total"), std::string::npos);
}

// A port that another program listens on, or that the system refuses, is said in the server's
// own words, with the address it was for.
TEST(MetricsListenerTest, SaysWhyItCannotListen) {
  const test_support::HeldPort held;
  ASSERT_NE(held.port(), 0);
  ServerMetrics metrics;
  struct Case {
    MetricsSettings settings;
    std::string message;
  };
  const std::string taken = "127.0.0.1:" + std::to_string(held.port());
  for (const Case& c : std::vector<Case>{
           {OnLoopback(held.port()),
            "Cannot listen for metrics on " + taken +
                ": Could not bind socket. Address and port are already in use."},
           // An address of no interface of this machine.
           {{"192.0.2.1", 0},
            "Cannot listen for metrics on 192.0.2.1:0: Socket Error # 99: Cannot assign requested "
            "address"},
       }) {
    SCOPED_TRACE(c.settings.Endpoint());
    try {
      MetricsListener listener(c.settings, metrics, {});
      ADD_FAILURE() << "listens on " << listener.Port();
    } catch (const Exception& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace quellorn
