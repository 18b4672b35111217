#include "engine/synthesis/worker_process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "common/duration_text.h"
#include "common/error_text.h"
#include "common/spawn.h"

namespace quellorn::engine {
namespace {

// How long a worker whose socket was closed gets to leave by itself before it is killed.
constexpr auto kExitGrace = std::chrono::milliseconds(500);

std::pair<Fd, pid_t> Spawn(SpawnThread& spawner, const std::string& program, int lexicons) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw EngineError(std::string("Cannot start the speech synthesizer: ") + ErrorText(errno));
  }
  Fd ours(ends[0]);
  Fd theirs(ends[1]);

  // The worker gets its socket as descriptor 3, the lexicons' table as 4, and nothing else of
  // ours: the server's sockets and files, and the other workers' sockets, whose end-of-file
  // tells those workers to leave. A table on 3 or 4 here would be overwritten by the socket or
  // placed onto itself, which keeps it closed on exec: it goes from a copy above them.
  Fd table_copy;
  if (lexicons >= 0 && lexicons <= kWorkerLexiconsFd) {
    table_copy = Fd(::fcntl(lexicons, F_DUPFD_CLOEXEC, kWorkerLexiconsFd + 1));
    if (!table_copy) {
      throw EngineError(std::string("Cannot start the speech synthesizer: ") + ErrorText(errno));
    }
    lexicons = table_copy.Get();
  }
  SpawnBuilder spawn;
  spawn.Place(theirs.Get(), kWorkerSocketFd)
      .Open(0, "/dev/null", O_RDONLY)
      .Open(1, "/dev/null", O_WRONLY)
      .KeepBelow(kWorkerSocketFd + 1);
  if (lexicons >= 0) spawn.Place(lexicons, kWorkerLexiconsFd).KeepBelow(kWorkerLexiconsFd + 1);
  pid_t pid = spawner.Spawn(spawn, program, {program});
  if (pid < 0) {
    throw EngineError("Cannot start the speech synthesizer " + program + ": " + ErrorText(errno));
  }
  return {std::move(ours), pid};
}

std::string DescribeEnd(int status) {
  if (WIFSIGNALED(status)) {
    int signal_number = WTERMSIG(status);
    return "killed by signal " + std::to_string(signal_number) + ": " + SignalText(signal_number);
  }
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "unknown end";
}

}  // namespace

WorkerProcess::WorkerProcess(SpawnThread& spawner, const std::string& program,
                             std::chrono::milliseconds timeout, int lexicons)
    : channel_(Fd()) {
  auto [socket, pid] = Spawn(spawner, program, lexicons);
  pid_ = pid;
  channel_ = Channel(std::move(socket));
  try {
    Message hello = channel_.Receive(timeout);
    if (hello.type != MessageType::kHello) {
      throw ChannelError(ChannelError::Reason::kBroken, "no voice list");
    }
    voices_ = DecodeHello(hello.payload);
  } catch (const ChannelError& error) {
    std::string end = Stop();
    throw EngineError("The speech synthesizer " + program + " did not start (" +
                      (error.GetReason() == ChannelError::Reason::kTimedOut ? "no answer" : end) +
                      ")");
  }
}

WorkerProcess::~WorkerProcess() {
  if (reaped_) return;
  if (!broken_) {
    channel_ = Channel(Fd());
    auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) {
        reaped_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  Stop();
}

std::string WorkerProcess::Stop(const char* cause) {
  broken_ = true;
  if (reaped_) return end_status_ ? DescribeEnd(*end_status_) : "stopped";
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  reaped_ = true;
  if (cause != nullptr) {
    end_cause_ = cause;
  } else if (done == pid_) {
    end_cause_ = WIFSIGNALED(status) ? "signal" : "exit";
  } else {
    end_cause_ = "gone";
  }
  if (done != pid_) return "gone";
  end_status_ = status;
  return DescribeEnd(status);
}

bool WorkerProcess::Healthy() const { return !broken_ && !channel_.PeerGoneOrChatty(); }

std::string_view WorkerProcess::EndCause() const {
  if (*end_cause_ != '\0') return end_cause_;
  return Healthy() ? "" : "gone";
}

void WorkerProcess::Synthesize(const SynthesisRequest& request,
                               const SynthesisEventHandler& on_event, const AudioHandler& on_audio,
                               std::chrono::milliseconds stall_timeout) {
  // Once the worker has said it failed, it is between requests and fit for the next one; any
  // other way out leaves it mid-answer.
  bool answered = false;
  try {
    channel_.Send(MessageType::kSynthesize, EncodeRequest(request));
    for (;;) {
      Channel::Header header = channel_.ReceiveHeader(stall_timeout);
      if (header.type == MessageType::kAudio) {
        // Audio, the bulk of what comes, is handed on piece by piece as it arrives.
        if (header.size % sizeof(std::int16_t) != 0) {
          throw ChannelError(ChannelError::Reason::kBroken, "odd audio");
        }
        piece_.resize(header.size / sizeof(std::int16_t));
        channel_.ReceivePayload(reinterpret_cast<char*>(piece_.data()), header.size, stall_timeout);
        if (on_audio) on_audio(piece_);
        continue;
      }
      Message message{header.type, std::string(header.size, '\0')};
      channel_.ReceivePayload(message.payload.data(), header.size, stall_timeout);
      switch (message.type) {
        case MessageType::kSentence:
        case MessageType::kWord:
        case MessageType::kMark:
          if (on_event) on_event(DecodeEvent(message.type, message.payload));
          break;
        case MessageType::kDone:
          return;
        case MessageType::kFailed:
          answered = true;
          throw EngineError(PayloadReader(message.payload).String());
        default:
          throw ChannelError(ChannelError::Reason::kBroken, "unexpected message");
      }
    }
  } catch (const ChannelError& error) {
    ThrowWhyItWent(error, stall_timeout);
  } catch (...) {
    if (!answered) Stop("abandoned");
    throw;
  }
}

std::string WorkerProcess::ReadDocument(std::u16string_view document,
                                        std::chrono::milliseconds timeout) {
  bool answered = false;
  try {
    channel_.Send(MessageType::kReadDocument, PayloadWriter().Utf16(document).Take());
    Message answer = channel_.Receive(timeout);
    if (answer.type == MessageType::kDocument) return std::move(answer.payload);
    if (answer.type != MessageType::kFailed) {
      throw ChannelError(ChannelError::Reason::kBroken, "unexpected message");
    }
    answered = true;
    throw EngineError(PayloadReader(answer.payload).String());
  } catch (const ChannelError& error) {
    if (error.GetReason() == ChannelError::Reason::kTimedOut) {
      Stop("silent");
      throw EngineError("The document could not be read within " + DurationText(timeout) +
                        " and its reading was stopped");
    }
    Stop(error.GetReason() == ChannelError::Reason::kBroken ? "protocol" : nullptr);
    const int status = end_status_ && WIFEXITED(*end_status_) ? WEXITSTATUS(*end_status_) : 0;
    if (status == kParserMemoryExhausted || status == kParserTimeExhausted) {
      throw EngineError(std::string("The document needs more ") +
                        (status == kParserMemoryExhausted ? "memory" : "processor time") +
                        " to read than a voice worker may have");
    }
    ThrowWhyItWent(error, timeout);
  } catch (...) {
    if (!answered) Stop("abandoned");
    throw;
  }
}

void WorkerProcess::ThrowWhyItWent(const ChannelError& error, std::chrono::milliseconds timeout) {
  // Why the worker went is worth more to the reader than how the socket noticed.
  if (error.GetReason() == ChannelError::Reason::kTimedOut) {
    Stop("silent");
    throw EngineError("The speech synthesizer did not answer for " + DurationText(timeout) +
                      " and was stopped");
  }
  std::string end = Stop(error.GetReason() == ChannelError::Reason::kBroken ? "protocol" : nullptr);
  throw EngineError("The speech synthesizer stopped unexpectedly (" + end + ")");
}

}  // namespace quellorn::engine
