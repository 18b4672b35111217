// The speech server program: COM for the main thread first and last, the engine registered, the
// window built and shown, the message loop, then the window's destruction. Headless, a server
// that cannot serve ends at once instead.

#include <malloc.h>
#include <sys/resource.h>

#include <QApplication>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "common/error_text.h"
#include "common/program_path.h"
#include "engine/text_to_speech_engine.h"
#include "platform/com/apartment.h"
#include "platform/http/http_server.h"
#include "platform/ini/ini_file.h"
#include "server/activity_log.h"
#include "server/lexicon_files.h"
#include "server/main_window.h"
#include "server/message_boxes.h"
#include "server/metrics_settings.h"
#include "server/runtime_folder.h"
#include "server/server_activity.h"
#include "server/server_metrics.h"
#include "server/settings.h"

namespace {

// Without a display the window still exists, unseen, and its boxes become lines on standard
// error: this is how the program runs as a service.
void ChooseOffscreenWithoutDisplay() {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") &&
      !std::getenv("QT_QPA_PLATFORM")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
}

// A conversion's buffers of speech are megabytes, made and freed on threads that come and go.
// glibc raises its threshold for giving such blocks their own mapping each time one is freed,
// after which they stay in the heaps of those threads' arenas for good: the server's memory then
// grows with every conversion. A fixed threshold keeps every large block mapped on its own and
// returned when freed.
void ReturnLargeBlocksWhenFreed() { mallopt(M_MMAP_THRESHOLD, 64 << 10); }

// Every connection is a descriptor and every conversion a few: the soft limit (1024 where systemd
// or a shell sets it) is raised to the hard one, which is the administrator's to set.
void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The [Metrics] section, or nothing when it asks for no listener or cannot be used (said on the
// log, and the server runs without metrics).
std::optional<quellorn::MetricsSettings> MetricsSettingsOrNothing(const std::string& program_path,
                                                                  std::string& problem) {
  try {
    return quellorn::ReadMetricsSettings(
        quellorn::TIniFile(quellorn::SettingsFilePathFor(program_path)));
  } catch (const std::exception& error) {
    problem = error.what();
    return std::nullopt;
  }
}

// The lexicons of [Lexicon] Folder=, with a line for each file that cannot be used; none when
// no folder is named.
quellorn::LexiconFolder ConfiguredLexicons(const std::string& program_path) {
  using namespace quellorn;
  LexiconFolder read;
  try {
    const std::string folder = ConfiguredLexiconFolder(TIniFile(SettingsFilePathFor(program_path)),
                                                       FolderOf(program_path));
    if (!folder.empty()) read = ReadLexiconFolder(folder);
  } catch (const std::exception& error) {
    read.problems.emplace_back(error.what());
  }
  return read;
}

void NoteLexicons(const quellorn::LexiconFolder& read, quellorn::ServerActivity& activity) {
  using namespace quellorn;
  for (const std::string& problem : read.problems) activity.Note(LogPriority::kErr, problem);
  auto counted = [](std::size_t count, const std::string& what) {
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
  };
  if (!read.files.empty()) {
    activity.Note(LogPriority::kInfo,
                  "pronunciation lexicons in use: " + counted(read.files.size(), "file") + ", " +
                      counted(read.lexemes, "lexeme"));
  }
}

quellorn::WorkerCounts WorkerCountsOf(const quellorn::engine::PoolFigures& figures) {
  return {figures.alive - figures.idle, figures.idle, figures.waiting, figures.replaced};
}

// The listener, once the window and its HTTP server exist; nothing, and a line on the log, when
// it cannot listen.
std::unique_ptr<quellorn::MetricsListener> StartMetricsListener(
    const quellorn::MetricsSettings& settings, const quellorn::ServerMetrics& metrics,
    const quellorn::engine::EngineRegistration& registration, quellorn::TForm1& form,
    quellorn::ServerActivity& activity) {
  using namespace quellorn;
  LiveFigureSources sources;
  sources.workers = [&registration] { return WorkerCountsOf(registration.Figures()); };
  sources.open_connections = [&form] { return form.httpServer().ConnectionCount(); };
  try {
    auto listener = std::make_unique<MetricsListener>(settings, metrics, std::move(sources));
    activity.Note(LogPriority::kInfo,
                  "metrics at http://" +
                      MetricsSettings{settings.address, listener->Port()}.Endpoint() + "/metrics");
    return listener;
  } catch (const std::exception& error) {
    activity.Note(LogPriority::kErr, error.what());
    return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quellorn;
  ReturnLargeBlocksWhenFreed();
  RaiseOpenFilesLimit();
  ChooseOffscreenWithoutDisplay();
  const com::ApartmentScope apartment;  // ended last, after the window and the engine
  const std::string program_path = ProgramPath();
  if (program_path.empty()) {
    std::cerr << "Quellorn: cannot find its own program file: " << ErrorText(errno) << std::endl;
    return 1;
  }
  LexiconFolder lexicons = ConfiguredLexicons(program_path);
  engine::EngineOptions engine_options =
      engine::EngineOptionsForProgramFolder(FolderOf(program_path));
  engine_options.synthesis.lexicons =
      std::make_shared<const engine::LexiconTable>(std::move(lexicons.table));
  const engine::EngineRegistration registration(engine_options);

  std::string metrics_problem;
  const std::optional<MetricsSettings> metrics_settings =
      MetricsSettingsOrNothing(program_path, metrics_problem);
  std::unique_ptr<ServerMetrics> metrics;
  if (metrics_settings) metrics = std::make_unique<ServerMetrics>();
  ServerActivity activity(LogForStandardError(), metrics.get());
  if (!metrics_problem.empty()) activity.Note(LogPriority::kErr, metrics_problem);
  NoteLexicons(lexicons, activity);

  GiveQtARuntimeFolder();
  QApplication application(argc, argv);
  ScreenMessageBoxes boxes;
  TForm1 form(program_path, boxes, &activity);
  // After the window, so that it stops before the window and its HTTP server go.
  const std::unique_ptr<MetricsListener> metrics_listener =
      metrics ? StartMetricsListener(*metrics_settings, *metrics, registration, form, activity)
              : nullptr;
  // With a window the operator reads the error and presses Start again. Headless nobody can: a
  // server whose Start failed (its port taken or not allowed, the settings' port no number, no
  // engine) would live on serving nothing, and look healthy to a supervisor. Its reason is on
  // standard error already, as the error's box; it ends with status 1 and, like a server ended
  // from outside, writes no settings.
  if (WithoutScreen() && !form.httpServer().Active()) {
    form.ForgetSettings();
    return 1;
  }
  if (form.httpServer().Active()) {
    activity.Note(LogPriority::kInfo,
                  "listening on 0.0.0.0:" + std::to_string(form.httpServer().BoundPort()) +
                      " (every IPv4 address)");
  }
  form.show();
  return application.exec();
}
