// The built speech server as a user runs it: a folder of its own with the program, its voice
// worker and its settings, no display, and a client speaking to it over HTTP with curl; the
// voices and the audio are the real engine's.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quellorn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// What `command` writes on its standard output.
std::string Output(const std::string& command) {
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

sockaddr_in Address(std::uint32_t host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

// A port that was free a moment ago.
std::uint16_t FreePort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Address(INADDR_ANY, 0);
  socklen_t length = sizeof address;
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(socket);
  return ntohs(address.sin_port);
}

bool Accepts(std::uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Address(INADDR_LOOPBACK, port);
  const bool accepted =
      ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(socket);
  return accepted;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("QUELLORN_BIN_DIR");
    if (bin == nullptr || !fs::exists(fs::path(bin) / "Quellorn")) {
      GTEST_SKIP() << "the Quellorn program is not built";
    }
    char pattern[] = "/tmp/quellorn-program-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    for (const char* program : {"Quellorn", "quellorn-voice"}) {
      fs::copy_file(fs::path(bin) / program, folder_ / program);
    }
  }

  void TearDown() override {
    // The whole group, whatever is left of it: the voice workers go with the server.
    if (group_ > 0) ::kill(-group_, SIGKILL);
    if (server_ > 0) ::waitpid(server_, nullptr, 0);
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  // Starts the program from its folder, as the service host does, with no display in its
  // environment, in a process group of its own.
  void StartHeadless() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      const std::string name = variable.substr(0, variable.find('='));
      if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM") {
        environment.push_back(variable);
      }
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, (folder_ / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (folder_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const std::string program = folder_ / "Quellorn";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const int error =
        ::posix_spawn(&server_, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(error, 0) << std::strerror(error);
    group_ = server_;
  }

  // True once the server accepts on `port`; false when it ended or never came up.
  bool WaitUntilListening(std::uint16_t port) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (Accepts(port)) return true;
      if (::waitpid(server_, nullptr, WNOHANG) == server_) {
        server_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  fs::path folder_;
  pid_t server_ = 0;
  pid_t group_ = 0;
};

TEST_F(ProgramTest, RunsHeadlessListsVoicesAndSpeaksATextFileIntoTheOutputRoot) {
  const std::uint16_t port = FreePort();
  const std::string settings =
      "[Common]\r\nIISRoot=" + folder_.string() + "\r\nPort=" + std::to_string(port) + "\r\n";
  std::ofstream(folder_ / "strings.ini", std::ios::binary) << settings;
  std::ofstream(folder_ / "hello.txt", std::ios::binary) << "Hello from the speech server.\n";

  StartHeadless();
  ASSERT_TRUE(WaitUntilListening(port)) << ReadFile(folder_ / "stderr");
  const std::string url = "'http://127.0.0.1:" + std::to_string(port) + "/?";

  const std::string voices = Output("curl -sS --max-time 60 " + url + "cmd=listvoice'");
  EXPECT_THAT(voices, HasSubstr("English"));
  EXPECT_THAT(voices, HasSubstr("|"));

  // The text file is named relative to the server's working folder, and the derived output
  // path is the output root, "/", that name, "." and the format.
  const std::string written =
      Output("curl -sS --max-time 60 " + url + "cmd=convert&textfile=hello.txt&format=mp3'");
  const fs::path expected = folder_ / "hello.txt.MP3";
  ASSERT_EQ(written, expected.string());
  const std::string probe =
      Output("ffprobe -v error -show_entries format=format_name,duration -of default=nw=1 '" +
             expected.string() + "'");
  EXPECT_THAT(probe, HasSubstr("format_name=mp3"));
  const std::size_t duration = probe.find("duration=");
  ASSERT_NE(duration, std::string::npos) << probe;
  EXPECT_GT(std::stod(probe.substr(duration + 9)), 0.5) << probe;

  // Ended from outside, as the service host ends it: nothing is saved.
  ::kill(server_, SIGTERM);
  ::waitpid(server_, nullptr, 0);
  server_ = 0;
  EXPECT_EQ(ReadFile(folder_ / "strings.ini"), settings);
  // Without a display every box would have been a line on standard error.
  EXPECT_THAT(ReadFile(folder_ / "stderr"), Not(HasSubstr("Quellorn: ")));
}

}  // namespace
}  // namespace quellorn
