#pragma once

// What the service tests share: programs started for real, the datagram
// sockets that stand in for systemd's notify socket and the journal, and a private mount
// namespace in which /etc/systemd/system and /run/systemd are the test's own tmpfs.
// Used from the test's main thread only.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/file_contents.h"
#include "tests/support/temp_folder.h"

namespace quellorn::test_support {

using Fields = std::map<std::string, std::string>;

constexpr std::chrono::seconds kPatience(20);

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644);
void CopyFile(const std::string& from, const std::string& to, mode_t mode = 0755);
bool Exists(const std::string& path);

// How to start a program: argv[0] is the file to run.
struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd = "/";
  std::optional<uid_t> uid;  // run as this user (and group of the same number), no groups
  int keep_fd = -1;          // a descriptor passed on to the program, not close-on-exec
};

// Starts the program; its standard output and error go to the two files.
pid_t Start(const Launch& launch, const std::string& out_path, const std::string& err_path);

// Waits for the child `pid` to end and returns its wait status; kills it and fails the test
// when it takes longer than kPatience.
int WaitForExit(pid_t pid);

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end and collects what it wrote.
Finished Run(const Launch& launch);

// Waits until `path` exists; false after kPatience.
bool WaitForFile(const std::string& path);

// A datagram socket bound at `path`, read one message at a time.
class DatagramSocket {
 public:
  explicit DatagramSocket(std::string path);
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;
  const std::string& Path() const { return path_; }
  bool Valid() const { return fd_ >= 0; }
  std::optional<std::string> Receive(std::chrono::milliseconds wait);

 private:
  std::string path_;
  int fd_ = -1;
};

// "KEY=value" lines of a status report.
Fields ParseNotify(const std::string& message);
// A journal datagram: "KEY=value" lines, or KEY, a line break, a 64-bit little-endian length,
// the value and a line break.
Fields ParseJournal(const std::string& message);

// Receives status reports until one has the state `last` and returns the states of all of
// them in order; stops early after kPatience. Fails the test for a report that does not have
// EXTEND_TIMEOUT_USEC=5000000, READY=1 exactly when running, or STOPPING=1 exactly when
// stop-pending.
std::vector<std::string> StatesUntil(DatagramSocket& notify, const std::string& last);

// Every journal entry that has arrived by now.
std::vector<Fields> DrainJournal(DatagramSocket& journal);

// The calling process enters a private mount namespace once; each object then lays fresh
// tmpfs mounts (mode 0755) over /etc/systemd/system and /run/systemd (over /run where
// /run/systemd is missing) and binds the journal socket at /run/systemd/journal/socket.
// SkipReason() is non-empty when this machine cannot do it (not root, no namespaces).
class PrivateSystemd {
 public:
  PrivateSystemd();
  ~PrivateSystemd();
  PrivateSystemd(const PrivateSystemd&) = delete;
  PrivateSystemd& operator=(const PrivateSystemd&) = delete;
  const std::string& SkipReason() const { return skip_reason_; }
  DatagramSocket& Journal() { return *journal_; }

 private:
  std::string skip_reason_;
  std::vector<std::string> mounts_;
  std::optional<DatagramSocket> journal_;
};

// The folder where the programs under test were built (QUELLORN_BIN_DIR).
std::string BinDir();

}  // namespace quellorn::test_support
