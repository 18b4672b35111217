#pragma once

// Whole-or-nothing output: bytes go to an unnamed file in the target's folder (a hidden named one
// where the file system has no unnamed files), which Commit names and renames into place; an
// OutputFile destroyed before Commit removes it, so a failure, or a kill, leaves nothing behind.
// One instance belongs to one thread; instances on different threads are independent.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quellorn::engine {

// Message for a failed system call on `path`: "Cannot write /srv/x.mp3: No such file or directory".
std::string FileErrorText(const char* verb, const std::string& path, int error_number);

class OutputFile {
 public:
  // Creates the temporary file; EngineError "Cannot write <target>: <reason>" if it cannot.
  explicit OutputFile(std::string target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Both throw EngineError naming the target.
  void Write(std::span<const std::uint8_t> bytes);
  void Commit();

  // For C callbacks (FFmpeg's I/O), which must not throw: 0 or a negative errno. After a failure
  // every further call fails too, and ThrowIfFailed reports the first cause.
  int TryWrite(std::span<const std::uint8_t> bytes);
  std::int64_t TrySeek(std::int64_t offset, int whence);
  void ThrowIfFailed() const;
  bool failed() const { return error_ != 0; }

  const std::string& target() const { return target_; }

 private:
  [[noreturn]] void Throw(int error_number) const;
  void NameUnnamedFile();

  std::string target_;
  std::string temporary_;  // empty while the file has no name
  int fd_ = -1;
  int error_ = 0;
};

// The whole content of a regular file, the descriptor closed on return; EngineError
// "Cannot read <path>: <reason>".
std::vector<std::uint8_t> ReadWholeFile(const std::string& path);

}  // namespace quellorn::engine
