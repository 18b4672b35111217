// quellorn-voice: one voice worker of Quellorn's speech engine. The engine starts it with its
// socket on descriptor 3, its pronunciation lexicons' table on 4 when there are any, and nothing
// else open beyond the standard three.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <utility>

#include "engine/synthesis/worker/voice_worker.h"
#include "engine/synthesis/worker_protocol.h"
#include "engine/text/document_reading.h"

namespace {

// The worker ends with the engine that started it, however the engine ended: a worker in the
// middle of a long parse reads no socket, and would otherwise run on under init until its own
// budget ends. The engine made the socket pair, so the socket's peer is the engine; if it ended
// before the signal was asked for, the worker already has another parent and leaves now.
bool DiesWithEngine(int socket) {
  ucred engine{};
  socklen_t size = sizeof engine;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &engine, &size) != 0) return false;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  return ::getppid() == engine.pid;
}

}  // namespace

int main() {
  struct stat info {};
  if (fstat(quellorn::engine::kWorkerSocketFd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
    std::fprintf(stderr, "quellorn-voice: a worker of Quellorn's speech engine, started by it\n");
    return 2;
  }
  if (!DiesWithEngine(quellorn::engine::kWorkerSocketFd)) return 2;
  // A vanished engine shows as a failed send, which ends the worker; no signal needed.
  std::signal(SIGPIPE, SIG_IGN);
  using namespace quellorn::engine;
  quellorn::Fd lexicons(fcntl(kWorkerLexiconsFd, F_GETFD) >= 0 ? kWorkerLexiconsFd : -1);
  return RunVoiceWorker(
      quellorn::Fd(kWorkerSocketFd), std::move(lexicons),
      [](std::u16string_view document) { return EncodeTextReading(ReadDocument(document)); });
}
