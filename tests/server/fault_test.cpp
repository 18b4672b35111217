// The built speech server under faults: clients that leave or never speak, a full disk, a kill
// in the middle of a conversion, no threads to be had, huge and meaningless texts, a text file
// that another program is still writing. Each runs the real program headless in a folder of its
// own, with the real engine, and talks to it over real sockets.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "tests/support/file_contents.h"
#include "tests/support/loopback_client.h"
#include "tests/support/media_probe.h"
#include "tests/support/poll_until.h"
#include "tests/support/process_info.h"
#include "tests/support/speech_server_process.h"
#include "tests/support/speech_server_test.h"

namespace quellorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quellorn::Fd;
using test_support::CommandOutput;
using test_support::ConnectLoopback;
using test_support::FreePort;
using test_support::GetRequest;
using test_support::HttpGet;
using test_support::ReadFile;
using test_support::ReadUntilClosed;
using test_support::Reply;
using test_support::SendBytes;
using ::testing::HasSubstr;
using ::testing::Optional;

constexpr uid_t kNobody = 65534;

// Sentences of plain English words, the same for the same length: what a user converts. About
// 6 seconds of speech per 100 bytes, and a second or two of work per 10 KB on a small machine.
std::string Prose(std::size_t bytes) {
  static const char* const kWords[] = {"the",   "speech", "server", "reads",  "every", "line",
                                       "of",    "this",   "quiet",  "little", "text",  "aloud",
                                       "while", "a",      "client", "waits",  "for",   "it"};
  std::mt19937 random(7);
  std::string text;
  while (text.size() < bytes) {
    for (int word = 0; word < 10; ++word) {
      if (word > 0) text += ' ';
      text += kWords[random() % std::size(kWords)];
    }
    text += ".\n";
  }
  return text;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  return test_support::PollUntil(condition, limit, 5ms);
}

// The names in `folder`.
std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Whether `name` is that of the engine's temporary file for `target`: hidden, the target's name,
// a tag of 16 hexadecimal digits, ".part".
bool IsTemporaryNameOf(const std::string& name, const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + ".";
  const std::string suffix = ".part";
  if (name.size() != prefix.size() + 16 + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  return name.find_first_not_of("0123456789abcdef", prefix.size()) == name.size() - suffix.size();
}

// The temporary file of a conversion into `target` that is under way (or was cut off).
std::optional<fs::path> TemporaryFileOf(const fs::path& target) {
  for (const std::string& name : Entries(target.parent_path())) {
    if (IsTemporaryNameOf(name, target)) return target.parent_path() / name;
  }
  return std::nullopt;
}

// The size of a file that process `pid` writes in `folder` without a name yet (an unnamed
// temporary file shows in /proc as "<folder>/#<inode> (deleted)"); nothing when there is none.
std::optional<std::uintmax_t> UnnamedFileSize(pid_t pid, const fs::path& folder) {
  const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
  const std::string prefix = (folder / "#").string();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(descriptors, error)) {
    const std::string link = fs::read_symlink(entry.path(), error).string();
    if (error || !link.starts_with(prefix) || !link.ends_with(" (deleted)")) continue;
    const std::uintmax_t size = fs::file_size(entry.path(), error);
    if (!error) return size;
  }
  return std::nullopt;
}

using Probe = test_support::MediaProbe;

// What ffprobe makes of a file; nothing when it does not take it for audio.
std::optional<Probe> ProbeAudio(const fs::path& path) { return test_support::ProbeMedia(path); }

// True when the RIFF header and the data chunk of a WAV file account for exactly its length: a
// file cut short, or one whose header was never finished, does not.
bool WavIsWhole(const fs::path& path) {
  const std::string bytes = ReadFile(path);
  auto u32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0 ||
      u32(4) != bytes.size() - 8) {
    return false;
  }
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = u32(at + 4);
    if (bytes.compare(at, 4, "data") == 0) return at + 8 + size == bytes.size();
    at += 8 + size + (size & 1);
  }
  return false;
}

// True when FFmpeg decodes every packet of the file without a complaint.
bool DecodesCleanly(const fs::path& path) {
  return CommandOutput("ffmpeg -nostdin -v error -i '" + path.string() +
                       "' -f null - 2>&1 && echo decoded") == "decoded\n";
}

std::uint64_t FreeBytes(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// The child's side of a private mount namespace with a small tmpfs at `mount_point`. Mount
// events stay inside: the tmpfs is never seen outside and goes with the server.
bool MountPrivateTmpfs(const char* mount_point, const char* options) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", mount_point, "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
}

// Whether this test process may make mount namespaces and mount in them (root outside a
// locked-down container); tried in a child so that nothing here changes.
bool CanMountPrivateTmpfs() {
  if (::geteuid() != 0) return false;
  char pattern[] = "/tmp/quellorn-mount-probe-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(MountPrivateTmpfs(pattern, "size=64k") ? 0 : 1);
  int status = 1;
  if (child > 0) ::waitpid(child, &status, 0);
  ::rmdir(pattern);
  return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives up root for good: the thread limit does not bind root.
bool BecomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

enum class ThreadLimit { kNone, kHardLimit };

// Sets the soft thread limit of `pid`, a process of nobody's, from a child that becomes nobody
// too: without CAP_SYS_RESOURCE (which containers often lack) only a process of the same user
// may change another's limits, and then only up to their hard limit.
bool LimitThreadsOf(pid_t pid, ThreadLimit limit) {
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit threads{};
    if (!BecomeNobody() || ::prlimit(pid, RLIMIT_NPROC, nullptr, &threads) != 0) ::_exit(1);
    threads.rlim_cur = limit == ThreadLimit::kNone ? 0 : threads.rlim_max;
    ::_exit(::prlimit(pid, RLIMIT_NPROC, &threads, nullptr) == 0 ? 0 : 1);
  }
  int status = 1;
  if (child > 0) ::waitpid(child, &status, 0);
  return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Raises this process's open-file limit as far as it may go; what it is afterwards.
rlim_t RaiseOpenFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// The thread count of `pid` once it has stayed the same for longer than a connection thread
// waits for its next connection (two seconds) before it ends: the threads of requests that were
// just answered are gone by then.
int SettledThreadCount(pid_t pid) {
  constexpr int kSteadyLooks = 25;  // of 100 ms
  int count = test_support::ThreadCount(pid);
  int steady = 0;
  for (int look = 0; look < 150 && steady < kSteadyLooks; ++look) {
    std::this_thread::sleep_for(100ms);
    const int now = test_support::ThreadCount(pid);
    steady = now == count ? steady + 1 : 0;
    count = now;
  }
  return count;
}

std::string ResidentMemory(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return "?";
  std::string line = status.substr(at + 6, status.find('\n', at) - at - 6);
  line.erase(0, line.find_first_not_of(" \t"));
  return line;
}

// The resident memory of `pid` in bytes; 0 when it cannot be read.
std::uint64_t ResidentBytes(pid_t pid) {
  return std::strtoull(ResidentMemory(pid).c_str(), nullptr, 10) * 1024;
}

class FaultTest : public test_support::SpeechServerTest {
 protected:
  // Starts the server and waits until it listens; afterwards it has spoken once, so its voice
  // list and first voice worker are ready and `voices_` holds what "listvoice" answers.
  void StartServer(const std::function<bool()>& in_child = {}) {
    ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilListening(in_child));
    const std::optional<std::string> voices = HttpGet(port_, "cmd=listvoice");
    ASSERT_THAT(voices, Optional(HasSubstr("English")));
    voices_ = *voices;
  }

  // Starts the same program again, after it was killed, on a new port: the old one may be held
  // by the killed server's closed connections for a while.
  void RestartServer() {
    port_ = FreePort();
    WriteUsualSettings();
    StartServer();
  }

  static std::string ConvertQuery(const fs::path& text, const fs::path& output,
                                  const std::string& format) {
    return "cmd=convert&textfile=" + text.string() + "&outputfile=" + output.string() +
           "&format=" + format;
  }

  // The server still serves whoever comes next: the voices, and a short text spoken whole.
  void ExpectStillServing() {
    ASSERT_FALSE(server_->HasEnded()) << server_->StandardError();
    EXPECT_EQ(HttpGet(port_, "cmd=listvoice"), voices_);
    const fs::path text = WriteText("still-serving.txt", "Still serving.\n");
    const fs::path output = folder_ / "still-serving.wav";
    fs::remove(output);
    EXPECT_EQ(HttpGet(port_, ConvertQuery(text, output, "wav")), output.string());
    EXPECT_TRUE(DecodesCleanly(output));
  }

  std::string voices_;
};

// The conversion runs to its end although nobody waits for it any more, and the file is the one
// a patient client gets, byte for byte.
TEST_F(FaultTest, ClientThatLeavesDuringAConversionStillHasItsFileWrittenWhole) {
  StartServer();
  // Long enough to be still running 300 ms on, however many cores share it out.
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  const fs::path text = WriteText("leave.txt", Prose(6000 * cores));
  const fs::path patient = folder_ / "patient.wav";
  ASSERT_EQ(HttpGet(port_, ConvertQuery(text, patient, "wav")), patient.string());
  const std::optional<Probe> expected = ProbeAudio(patient);
  ASSERT_TRUE(expected && WavIsWhole(patient));

  struct Case {
    const char* name;
    bool reset;  // abortive close (RST) rather than an orderly one (FIN)
  };
  for (const auto& [name, reset] : {Case{"closes", false}, Case{"resets", true}}) {
    SCOPED_TRACE(name);
    const fs::path output = folder_ / (std::string(name) + ".wav");
    {
      Fd client = ConnectLoopback(port_);
      ASSERT_TRUE(client);
      SendBytes(client.Get(), GetRequest(ConvertQuery(text, output, "wav")));
      std::this_thread::sleep_for(300ms);
      ASSERT_FALSE(fs::exists(output)) << "the conversion ended before the client left";
      if (reset) {
        linger abort{1, 0};
        ::setsockopt(client.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(output); }));
    EXPECT_TRUE(WavIsWhole(output));
    EXPECT_TRUE(DecodesCleanly(output));
    // The engine's speech varies by a few samples from one conversion to the next; a file that
    // lost anything would lose far more.
    const std::optional<Probe> written = ProbeAudio(output);
    ASSERT_TRUE(written);
    EXPECT_NEAR(written->duration, expected->duration, expected->duration * 0.005);
    EXPECT_EQ(TemporaryFileOf(output), std::nullopt);
  }
  ExpectStillServing();
}

// A conversion into a folder on a full file system: the client gets the empty body of a
// failure, nothing is left at the target and no space stays taken; the server goes on.
TEST_F(FaultTest, FullFileSystemFailsTheConversionCleanly) {
  if (!CanMountPrivateTmpfs()) {
    GTEST_SKIP() << "needs root and mount namespaces for a small tmpfs of the server's own";
  }
  const fs::path full = folder_ / "full";
  fs::create_directory(full);
  const std::string mount_point = full.string();
  StartServer([&] { return MountPrivateTmpfs(mount_point.c_str(), "size=4m"); });
  // The tmpfs is the server's alone; the test reaches it through the server's root.
  const fs::path seen = server_->AsSeenByServer(full);
  ASSERT_LT(FreeBytes(seen), 5u << 20) << "not the server's small tmpfs";

  const fs::path text = WriteText("full.txt", Prose(2000));
  const fs::path mp3_reference = folder_ / "reference.mp3";
  ASSERT_EQ(HttpGet(port_, ConvertQuery(text, mp3_reference, "mp3")), mp3_reference.string());
  const std::uintmax_t mp3_size = fs::file_size(mp3_reference);
  ASSERT_LT(mp3_size, 3u << 19) << "the text makes too large an MP3 for the tmpfs";

  struct Case {
    const char* name;
    const char* format;
    std::uint64_t room;     // what the file system has left when the request comes
    const char* left_over;  // what may stay beside the target: the MP3 of a failed SWF step
  };
  const Case cases[] = {
      {"no room at all", "wav", 0, nullptr},
      {"fills up during a WAV file", "wav", 256 << 10, nullptr},
      {"fills up during an MP3 file", "mp3", mp3_size / 2, nullptr},
      {"room for the MP3 but not for the SWF", "swf", mp3_size + mp3_size / 2, ".mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t empty = FreeBytes(seen);
    const fs::path filler = seen / "filler";
    {
      std::ofstream out(filler, std::ios::binary);
      out << std::string(empty - std::min(empty, c.room), '\0');
    }
    const std::uint64_t before = FreeBytes(seen);
    ASSERT_LE(before, c.room + 8192);

    const fs::path target = full / (std::string("target.") + c.format);
    EXPECT_EQ(HttpGet(port_, ConvertQuery(text, target, c.format)), "");
    std::set<std::string> expected = {"filler"};
    if (c.left_over != nullptr) expected.insert(target.filename().string() + c.left_over);
    EXPECT_EQ(Entries(seen), expected);
    if (c.left_over != nullptr) {
      // The MP3 the engine finished is whole; only the step after it failed.
      const fs::path mp3 = seen / (target.filename().string() + c.left_over);
      EXPECT_TRUE(DecodesCleanly(mp3));
      fs::remove(mp3);
    }
    EXPECT_EQ(FreeBytes(seen), before) << "space is still taken by a removed file held open";
    fs::remove(filler);
  }

  // With room again, the same file system takes a conversion.
  const fs::path target = full / "target.mp3";
  EXPECT_EQ(HttpGet(port_, ConvertQuery(text, target, "mp3")), target.string());
  EXPECT_TRUE(DecodesCleanly(server_->AsSeenByServer(target)));
  ExpectStillServing();
}

// The server killed outright, as the service host ends it: whatever moment it comes, no
// half-written file stands at the target, nothing else is left in the folder (the file being
// written has no name until it is whole), and its voice workers leave by themselves.
TEST_F(FaultTest, KilledServerLeavesNoPartialFileAtTheTarget) {
  StartServer();
  const fs::path text = WriteText("kill.txt", Prose(12000));

  struct Case {
    const char* name;
    bool while_writing;  // once the file holds speech, rather than as the request arrives
  };
  const Case cases[] = {{"as the request arrives", false}, {"while writing the file", true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (i > 0) {
      ASSERT_NO_FATAL_FAILURE(RestartServer());
    }
    const std::set<std::string> before = Entries(folder_);
    const fs::path target = folder_ / ("kill-" + std::to_string(i) + ".mp3");
    Fd client = ConnectLoopback(port_);
    ASSERT_TRUE(client);
    SendBytes(client.Get(), GetRequest(ConvertQuery(text, target, "mp3")));
    if (cases[i].while_writing) {
      ASSERT_TRUE(WaitUntil([&] {
        const auto size = UnnamedFileSize(server_->pid(), folder_);
        return size && *size > 0;
      })) << "the conversion never began its file";
    } else {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(fs::exists(target)) << "the conversion ended before the kill";
    const std::vector<pid_t> workers = server_->Children();
    ASSERT_FALSE(workers.empty());

    const int status = server_->Stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(ReadUntilClosed(client.Get()).bytes, "") << "answered by a killed server";
    for (pid_t worker : workers) {
      EXPECT_TRUE(WaitUntil([&] { return !test_support::ProcessAlive(worker); }, 10s))
          << "voice worker " << worker << " outlived the server";
    }

    EXPECT_FALSE(fs::exists(target));
    std::vector<std::string> added;
    for (const std::string& name : Entries(folder_)) {
      if (!before.contains(name) && name != "stderr" && name != "stdout") added.push_back(name);
    }
    EXPECT_THAT(added, ::testing::IsEmpty());
  }
  // A new run is not disturbed by what the killed one left, also for the same target.
  ASSERT_NO_FATAL_FAILURE(RestartServer());
  const fs::path target = folder_ / "kill-1.mp3";
  EXPECT_EQ(HttpGet(port_, ConvertQuery(text, target, "mp3")), target.string());
  EXPECT_TRUE(DecodesCleanly(target));
}

// A worker deep in a long parse reads no socket, so the server's end cannot reach it that way; a
// stopped worker stands for one here. It goes with its server all the same. The test takes in the
// server's orphans (as a subreaper), or the kernel would hang up on the stopped workers of the
// orphaned process group itself.
TEST_F(FaultTest, WorkersThatReadNoSocketEndWithTheirServer) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  StartServer();
  const fs::path text = WriteText("short.txt", "A few words.");
  const fs::path target = folder_ / "short.wav";
  ASSERT_EQ(HttpGet(port_, ConvertQuery(text, target, "wav")), target.string());
  const std::vector<pid_t> workers = server_->Children();
  ASSERT_FALSE(workers.empty());
  for (pid_t worker : workers) ASSERT_EQ(::kill(worker, SIGSTOP), 0);

  const int status = server_->Stop(SIGTERM);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  for (pid_t worker : workers) {
    EXPECT_TRUE(WaitUntil([&] { return !test_support::ProcessAlive(worker); }, 10s))
        << "voice worker " << worker << " outlived the server";
    ::kill(worker, SIGKILL);  // whatever the outcome, nothing stopped is left behind
    ::waitpid(worker, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Connections that never send a request each keep a thread of the server (until they have been
// silent for a minute); meanwhile others are served, and the threads go when those clients do.
TEST_F(FaultTest, ThousandSilentConnectionsDoNotKeepOthersWaiting) {
  constexpr int kSilent = 1000;
  // The test holds one end of each connection and the server the other, and both need some more
  // for themselves; the server inherits the raised limit.
  if (RaiseOpenFileLimit() < kSilent + 200) {
    GTEST_SKIP() << "the open-file limit is below " << kSilent + 200;
  }
  StartServer();
  const int idle_threads = SettledThreadCount(server_->pid());

  std::vector<Fd> silent;
  silent.reserve(kSilent);
  for (int i = 1; i <= kSilent; ++i) {
    Fd client = ConnectLoopback(port_);
    ASSERT_TRUE(client) << "connection " << i << " was refused";
    silent.push_back(std::move(client));
    // The listen backlog is 15: a client that connects faster than the server takes them has
    // its SYN dropped and retried a second later, which would make this test a minute long.
    if (i % 10 == 0 || i == kSilent) {
      ASSERT_TRUE(WaitUntil([&] {
        return test_support::ThreadCount(server_->pid()) >= idle_threads + i;
      })) << "connection "
          << i << " has no thread; " << test_support::ThreadCount(server_->pid()) << " threads";
    }
  }
  std::cout << "[ note     ] server with " << kSilent
            << " silent connections: " << test_support::ThreadCount(server_->pid())
            << " threads, resident " << ResidentMemory(server_->pid()) << "\n";

  ExpectStillServing();
  // None of the silent ones was answered or closed meanwhile.
  int closed = 0;
  for (const Fd& client : silent) {
    char byte;
    if (::recv(client.Get(), &byte, 1, MSG_DONTWAIT) >= 0) ++closed;
  }
  EXPECT_EQ(closed, 0);

  silent.clear();
  EXPECT_TRUE(WaitUntil([&] { return test_support::ThreadCount(server_->pid()) <= idle_threads; }))
      << "threads: " << test_support::ThreadCount(server_->pid());
  ExpectStillServing();
}

// No thread to be had for a connection: that client is closed without an answer and nothing is
// done for it, and the server serves again as soon as threads can be made. The limit counts the
// processes of the server's user, and root is exempt, so the server runs as nobody.
TEST_F(FaultTest, RefusedThreadsCloseThoseConnectionsAndTheServerGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_all);
  // Qt's runtime folder, which it would otherwise make as /tmp/runtime-nobody and leave there.
  const fs::path runtime = folder_ / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
  server_->SetEnvironment("XDG_RUNTIME_DIR", runtime);
  StartServer(BecomeNobody);
  const pid_t pid = server_->pid();
  const fs::path text = WriteText("refused.txt", "Nobody hears this.\n");
  const fs::path output = folder_ / "refused.wav";

  // The thread that served the first listing must have ended: a waiting one would take the
  // next connection without a new thread being needed.
  SettledThreadCount(pid);
  ASSERT_TRUE(LimitThreadsOf(pid, ThreadLimit::kNone));
  const int threads = test_support::ThreadCount(pid);
  for (const std::string& query :
       {std::string("cmd=listvoice"), ConvertQuery(text, output, "wav")}) {
    SCOPED_TRACE(query);
    Fd client = ConnectLoopback(port_, 30s);
    ASSERT_TRUE(client);
    SendBytes(client.Get(), GetRequest(query));
    const Reply reply = ReadUntilClosed(client.Get());
    EXPECT_TRUE(reply.closed) << "left open";
    EXPECT_EQ(reply.bytes, "");
  }
  EXPECT_FALSE(fs::exists(output));
  EXPECT_FALSE(server_->HasEnded()) << server_->StandardError();
  EXPECT_LE(test_support::ThreadCount(pid), threads) << "a thread was made after all";

  ASSERT_TRUE(LimitThreadsOf(pid, ThreadLimit::kHardLimit));
  EXPECT_EQ(HttpGet(port_, ConvertQuery(text, output, "wav")), output.string());
  ExpectStillServing();
}

// What a client sends is read as it arrives and not kept: a gigabyte of request body, or eight
// megabytes of header lines too short for the line limit, leave the server's memory where it
// was. The body's sender gets its answer; the head is closed once it passes its bound (1 MiB).
TEST_F(FaultTest, HugeBodiesAndHeadsTakeNoMemory) {
  StartServer();
  const pid_t pid = server_->pid();
  SettledThreadCount(pid);
  const std::uint64_t idle = ResidentBytes(pid);
  ASSERT_GT(idle, 0u);

  struct Case {
    const char* name;
    std::string head;
    std::string piece;  // sent again and again after the head
    std::uint64_t pieces;
    bool answered;
  };
  constexpr std::uint64_t kBodyBytes = std::uint64_t{1} << 30;
  const std::string header_lines = [] {
    std::string lines;
    for (int i = 0; i < 16384; ++i) lines += "a:\r\n";
    return lines;
  }();
  const Case cases[] = {
      {"a 1 GiB body",
       "POST /?cmd=listvoice HTTP/1.1\r\nContent-Length: " + std::to_string(kBodyBytes) +
           "\r\n\r\n",
       std::string(1 << 20, 'b'), kBodyBytes >> 20, true},
      {"two million header lines", "GET /?cmd=listvoice HTTP/1.1\r\n", header_lines,
       2'000'000 / 16384, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd client = ConnectLoopback(port_);
    ASSERT_TRUE(client);
    SendBytes(client.Get(), c.head);
    std::uint64_t peak = ResidentBytes(pid);
    for (std::uint64_t i = 0; i < c.pieces; ++i) {
      SendBytes(client.Get(), c.piece);
      if (i % 8 == 0) peak = std::max(peak, ResidentBytes(pid));
    }
    if (!c.answered) SendBytes(client.Get(), "\r\n");
    const Reply reply = ReadUntilClosed(client.Get());
    peak = std::max(peak, ResidentBytes(pid));
    EXPECT_TRUE(reply.closed);
    if (c.answered) {
      EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << reply.bytes.substr(0, 100);
      EXPECT_TRUE(reply.bytes.ends_with("\r\n\r\n" + voices_));
    } else {
      EXPECT_EQ(reply.bytes, "");
    }
    std::cout << "[ note     ] " << c.name << ": resident " << idle / 1024 << " kB idle, at most "
              << peak / 1024 << " kB meanwhile\n";
    // A few megabytes for the thread that served it; the old front end kept all of it.
    EXPECT_LT(peak, idle + (32u << 20));
  }
  ExpectStillServing();
}

// Ten megabytes of text reach the engine whole. Ten megabytes of prose would be days of speech
// (tens of gigabytes of WAV), so the text is a sentence every 100 KB in lines of blanks: all of
// it is read, split and handed over, and the speech shows that none of it was cut off.
TEST_F(FaultTest, TenMegabyteTextIsSpokenToItsEnd) {
  StartServer();
  std::string sentences;
  std::string padded;
  const std::string blank_lines = [] {
    std::string line(999, ' ');
    line += '\n';
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += line;
    return lines;
  }();
  for (int block = 0; block < 100; ++block) {
    const std::string sentence = "Block number " + std::to_string(block) + ".\n";
    sentences += sentence;
    padded += sentence + blank_lines;
  }
  sentences += "The end.\n";
  padded += "The end.\n";
  ASSERT_GE(padded.size(), 10'000'000u);

  const fs::path short_text = WriteText("sentences.txt", sentences);
  const fs::path long_text = WriteText("ten-megabytes.txt", padded);
  const fs::path short_output = folder_ / "sentences.wav";
  const fs::path long_output = folder_ / "ten-megabytes.wav";
  ASSERT_EQ(HttpGet(port_, ConvertQuery(short_text, short_output, "wav")), short_output.string());
  ASSERT_EQ(HttpGet(port_, ConvertQuery(long_text, long_output, "wav")), long_output.string());

  ASSERT_TRUE(DecodesCleanly(long_output));
  const std::optional<Probe> spoken = ProbeAudio(long_output);
  const std::optional<Probe> reference = ProbeAudio(short_output);
  ASSERT_TRUE(spoken && reference);
  EXPECT_EQ(spoken->container, "wav");
  // The blank lines add short pauses; a text cut anywhere would lose whole sentences.
  EXPECT_GE(spoken->duration, reference->duration * 0.98);
  EXPECT_LE(spoken->duration, reference->duration * 1.5);
  ExpectStillServing();
}

// A file at the size limit grows once each of its lines is followed by CR LF; it is spoken all
// the same. As plain text it is cut into pieces (lines of blanks, as above); a document is read
// in one piece by a worker, so its worst case, nothing but LFs, doubles in one message.
TEST_F(FaultTest, AFileAtTheLimitIsNotRefusedForWhatJoiningItsLinesAdds) {
  StartServer();
  constexpr std::size_t kLimit = std::size_t{16} << 20;  // the documented text file limit
  const std::string blank_line = std::string(1023, ' ') + "\n";
  struct Case {
    const char* name;
    std::string start;
    std::string line;
    std::string end;
  };
  const Case cases[] = {
      {"plain text in lines of blanks", "Hello there.\n", blank_line, "The end.\n"},
      {"an HTML document of LFs", "<!DOCTYPE html><p>Hello there.</p>\n", "\n", "</html>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.start;
    while (text.size() + c.line.size() + c.end.size() <= kLimit) text += c.line;
    text.append(kLimit - text.size() - c.end.size(), ' ');
    text += c.end;
    ASSERT_EQ(text.size(), kLimit);
    const fs::path file = WriteText("at-the-limit.txt", text);
    const fs::path output = folder_ / "at-the-limit.wav";
    EXPECT_EQ(HttpGet(port_, ConvertQuery(file, output, "wav")), output.string());
    EXPECT_TRUE(DecodesCleanly(output));
  }
}

// Bytes that are no text at all: an answer either way (the path of a file that decodes, or the
// empty body of a failure) and the server unharmed.
TEST_F(FaultTest, BinaryGarbageGetsAnAnswerAndNoCrash) {
  StartServer();
  std::mt19937 random(11);
  auto bytes = [&](std::size_t count, int low, int high) {
    std::uniform_int_distribution<int> byte(low, high);
    std::string content(count, '\0');
    for (char& c : content) c = static_cast<char>(byte(random));
    return content;
  };
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"random bytes", bytes(65536, 0, 255)},
      {"random bytes without NUL", bytes(2048, 1, 255)},
      {"bytes that are never UTF-8", bytes(2048, 0x80, 0xFF)},
      {"control characters", bytes(4096, 1, 31)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path text = WriteText("garbage-" + std::to_string(i) + ".bin", cases[i].content);
    for (const char* format : {"wav", "mp3"}) {
      SCOPED_TRACE(format);
      const fs::path output = folder_ / ("garbage-" + std::to_string(i) + "." + format);
      const std::optional<std::string> body = HttpGet(port_, ConvertQuery(text, output, format));
      ASSERT_TRUE(body.has_value()) << "no answer; " << server_->StandardError();
      if (body->empty()) {
        EXPECT_FALSE(fs::exists(output));
      } else {
        EXPECT_EQ(*body, output.string());
        EXPECT_TRUE(DecodesCleanly(output));
      }
    }
  }
  ExpectStillServing();
}

// A text file that another program has open for writing is not read half-written: the request
// fails at once with the empty body and runs nothing, and the same request succeeds once the
// writer is done.
TEST_F(FaultTest, TextFileBeingWrittenIsRefused) {
  StartServer();
  const fs::path text = WriteText("being-written.txt", "The first line is there.\n");
  struct Case {
    const char* name;
    int flags;
  };
  const Case cases[] = {
      {"appending", O_WRONLY | O_APPEND},
      {"reading and writing", O_RDWR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = folder_ / "being-written.wav";
    fs::remove(output);
    {
      Fd writer(::open(text.c_str(), c.flags | O_CLOEXEC));
      ASSERT_TRUE(writer);
      ASSERT_EQ(::write(writer.Get(), "A second line is coming", 23), 23);
      EXPECT_EQ(HttpGet(port_, ConvertQuery(text, output, "wav"), 30s), "");
      EXPECT_FALSE(fs::exists(output));
      ASSERT_EQ(::write(writer.Get(), ".\n", 2), 2);
    }
    EXPECT_EQ(HttpGet(port_, ConvertQuery(text, output, "wav")), output.string());
    EXPECT_TRUE(DecodesCleanly(output));
  }
  ExpectStillServing();
}

}  // namespace
}  // namespace quellorn
