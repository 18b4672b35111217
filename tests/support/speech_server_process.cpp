#include "tests/support/speech_server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/error_text.h"
#include "tests/support/built_programs.h"
#include "tests/support/file_contents.h"
#include "tests/support/loopback_client.h"
#include "tests/support/poll_until.h"
#include "tests/support/process_info.h"

extern char** environ;

namespace quellorn::test_support {
namespace {

namespace fs = std::filesystem;

// The environment of the test minus every display, so the program runs headless as a service
// does.
std::vector<std::string> HeadlessEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM") {
      environment.push_back(variable);
    }
  }
  return environment;
}

}  // namespace

std::string CommandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, got);
    }
    ::pclose(pipe);
  }
  return output;
}

std::optional<fs::path> SpeechServerProcess::BuiltProgramFolder() {
  std::optional<std::string> bin = NamedProgramsFolder();
  if (!bin || !fs::exists(fs::path(*bin) / "Quellorn")) return std::nullopt;
  return fs::path(*bin);
}

SpeechServerProcess::SpeechServerProcess(const fs::path& bin) {
  char pattern[] = "/tmp/quellorn-server-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + ErrorText(errno));
  }
  folder_ = pattern;
  for (const char* program : {"Quellorn", "quellorn-voice"}) {
    fs::copy_file(bin / program, folder_ / program);
  }
}

SpeechServerProcess::~SpeechServerProcess() {
  // The whole group, whatever is left of it: the voice workers go with the server.
  if (group_ > 0) ::kill(-group_, SIGKILL);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void SpeechServerProcess::WriteSettings(const std::string& content) const {
  std::ofstream(folder_ / "strings.ini", std::ios::binary) << content;
}

void SpeechServerProcess::WriteSettings(const fs::path& output_root, std::uint16_t port) const {
  WriteSettings("[Common]\r\nIISRoot=" + output_root.string() + "\r\nPort=" + std::to_string(port) +
                "\r\n");
}

void SpeechServerProcess::SetEnvironment(const std::string& name, const std::string& value) {
  std::erase_if(extra_environment_,
                [&](const std::string& variable) { return variable.starts_with(name + "="); });
  extra_environment_.push_back(name + "=" + value);
}

void SpeechServerProcess::UnsetEnvironment(const std::string& name) {
  std::erase_if(extra_environment_,
                [&](const std::string& variable) { return variable.starts_with(name + "="); });
  removed_environment_.push_back(name);
}

void SpeechServerProcess::Start(const std::function<bool()>& in_child) {
  // Everything the child needs is made before fork: after it, only system calls.
  std::vector<std::string> environment = HeadlessEnvironment();
  for (const std::string& name : removed_environment_) {
    std::erase_if(environment,
                  [&](const std::string& variable) { return variable.starts_with(name + "="); });
  }
  for (const std::string& extra : extra_environment_) {
    const std::string prefix = extra.substr(0, extra.find('=') + 1);
    std::erase_if(environment,
                  [&](const std::string& variable) { return variable.starts_with(prefix); });
    environment.push_back(extra);
  }
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const std::string program = folder_ / "Quellorn";
  const std::string folder = folder_;
  const std::string out = folder_ / "stdout";
  const std::string err = folder_ / "stderr";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  // The child reports why it could not exec through this pipe; exec closes it, which tells the
  // parent that all went well.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + ErrorText(errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error(std::string("fork: ") + ErrorText(error));
  }
  if (pid == 0) {
    ::close(report[0]);
    auto fail = [&](int error) {
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    };
    if (::setpgid(0, 0) != 0 || ::chdir(folder.c_str()) != 0) fail(errno);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(errno);
    // The test's own descriptors (its client sockets, say) stay with the test.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (in_child && !in_child()) fail(errno);
    ::execve(program.c_str(), argv, envp.data());
    fail(errno);
  }
  ::close(report[1]);
  ::setpgid(pid, pid);  // also here, so that the group exists before Start returns
  pid_ = pid;
  group_ = pid;
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got > 0) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    group_ = 0;
    throw std::runtime_error("cannot start " + program + ": " + ErrorText(error));
  }
}

bool SpeechServerProcess::WaitUntilListening(std::uint16_t port, std::chrono::seconds limit) {
  bool accepts = false;
  PollUntil(
      [&] {
        accepts = Accepts(port);
        return accepts || HasEnded();
      },
      limit, std::chrono::milliseconds(50));
  return accepts;
}

int SpeechServerProcess::Stop(int signal) {
  if (pid_ <= 0) return 0;
  ::kill(pid_, signal);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
  return status;
}

bool SpeechServerProcess::HasEnded() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = 0;
  end_status_ = status;
  return true;
}

std::optional<int> SpeechServerProcess::WaitForEnd(std::chrono::seconds limit) {
  PollUntil([&] { return HasEnded(); }, limit, std::chrono::milliseconds(20));
  return end_status_;
}

std::string SpeechServerProcess::StandardError() const { return ReadFile(folder_ / "stderr"); }

fs::path SpeechServerProcess::AsSeenByServer(const fs::path& path) const {
  return fs::path("/proc/" + std::to_string(pid_) + "/root") / path.relative_path();
}

std::vector<pid_t> SpeechServerProcess::Children() const {
  return pid_ > 0 ? ChildrenOf(pid_) : std::vector<pid_t>();
}

}  // namespace quellorn::test_support
