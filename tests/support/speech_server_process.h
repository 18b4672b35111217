#pragma once

// The built speech server as a user runs it: the program and its voice worker copied into a
// folder of their own under /tmp, settings beside them, started from there with no display, in a
// process group of its own. Tests talk to it over HTTP (loopback_client.h) and look at the files
// it leaves. Not safe to use from several threads; one test owns one instance.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quellorn::test_support {

// What a shell command writes on its standard output.
std::string CommandOutput(const std::string& command);

class SpeechServerProcess {
 public:
  // The folder that holds the built Quellorn and quellorn-voice (QUELLORN_BIN_DIR, as CTest sets
  // it); nothing when the program is not built.
  static std::optional<std::filesystem::path> BuiltProgramFolder();

  // Copies the programs from `bin` into a new folder; throws std::runtime_error if it cannot.
  explicit SpeechServerProcess(const std::filesystem::path& bin);
  // Kills the whole process group, reaps the server and removes the folder.
  ~SpeechServerProcess();
  SpeechServerProcess(const SpeechServerProcess&) = delete;
  SpeechServerProcess& operator=(const SpeechServerProcess&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  pid_t pid() const { return pid_; }

  // strings.ini as the program's settings, exactly these bytes.
  void WriteSettings(const std::string& content) const;
  // The usual settings of a test: the output root and the port, nothing else.
  void WriteSettings(const std::filesystem::path& output_root, std::uint16_t port) const;

  // An environment variable for the next Start, beside (or in place of) the test's own.
  void SetEnvironment(const std::string& name, const std::string& value);
  // A variable of the test's own environment left out of the next Start.
  void UnsetEnvironment(const std::string& name);

  // Starts the program from its folder with standard output and error in files there. `in_child`
  // runs in the forked child just before exec, so it may make only async-signal-safe calls (no
  // allocation, no locks); it returns false, with errno set, to refuse the start. Throws
  // std::runtime_error, naming the cause, when the program cannot be started.
  void Start(const std::function<bool()>& in_child = {});

  // True once the server accepts on `port`; false when it ended or did not come up in time.
  bool WaitUntilListening(std::uint16_t port,
                          std::chrono::seconds limit = std::chrono::seconds(30));

  // Sends `signal` to the server alone (not its group) and reaps it: its wait status.
  int Stop(int signal);
  // True when the server has ended (it is then reaped).
  bool HasEnded();
  // The wait status of a server that ended by itself and was reaped by HasEnded or WaitForEnd;
  // nothing while it runs.
  std::optional<int> EndStatus() const { return end_status_; }
  // Waits up to `limit` for the server to end by itself: its wait status, or nothing if it still
  // runs.
  std::optional<int> WaitForEnd(std::chrono::seconds limit);

  std::string StandardError() const;

  // `path` as the server sees it, also inside a mount namespace of its own.
  std::filesystem::path AsSeenByServer(const std::filesystem::path& path) const;

  // The processes whose parent is the server (its voice workers).
  std::vector<pid_t> Children() const;

 private:
  std::filesystem::path folder_;
  std::vector<std::string> extra_environment_;
  std::vector<std::string> removed_environment_;
  std::optional<int> end_status_;
  pid_t pid_ = 0;
  pid_t group_ = 0;
};

}  // namespace quellorn::test_support
