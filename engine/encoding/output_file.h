#pragma once

// Whole-or-nothing output. What stands at the target decides how it is written:
// - nothing, or a regular file: bytes go to an AtomicFile, which Commit keeps, with an existing
//   file's mode and owner; destroyed before Commit it is discarded, so a failure, or a kill,
//   leaves nothing behind;
// - a symbolic link: the file it leads to is written as above, and the link stays;
// - anything else that is not a folder (a character device, a FIFO): written in place, directly,
//   since it cannot be replaced without being destroyed. Such a target cannot seek.
// One instance belongs to one thread; instances on different threads are independent.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/atomic_file.h"
#include "common/fd.h"

namespace quellorn::engine {

inline constexpr std::chrono::milliseconds kDefaultOutputStallTimeout = std::chrono::minutes(1);

class OutputFile {
 public:
  // Opens the temporary file (or the device); FileError "Cannot write <target>: <reason>" if
  // it cannot, a folder at the target included. A device or FIFO that takes nothing for
  // `stall_timeout` fails the write, so that a target nobody reads cannot hold the conversion.
  explicit OutputFile(std::string target,
                      std::chrono::milliseconds stall_timeout = kDefaultOutputStallTimeout);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Both throw FileError naming the target.
  void Write(std::span<const std::uint8_t> bytes);
  void Commit();

  // For C callbacks (FFmpeg's I/O), which must not throw: 0 or a negative errno. After a failure
  // every further call fails too, and ThrowIfFailed reports the first cause.
  int TryWrite(std::span<const std::uint8_t> bytes);
  std::int64_t TrySeek(std::int64_t offset, int whence);
  void ThrowIfFailed() const;
  bool failed() const { return error_ != 0; }

  // False for a device or FIFO written in place.
  bool seekable() const { return !in_place_; }
  // Bytes written so far, for the formats whose headers count them in 32 bits.
  std::uint64_t size() const { return size_; }

  const std::string& target() const { return target_; }

 private:
  [[noreturn]] void Throw(int error_number) const;
  void OpenInPlace();
  int Descriptor() const;

  std::string target_;  // as the caller named it, for messages
  std::chrono::milliseconds stall_timeout_;
  std::string path_;  // where the bytes go: the target with its symbolic links followed
  std::optional<AtomicFile> whole_;  // for a regular file
  Fd device_;                        // for a device or FIFO
  bool in_place_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  int error_ = 0;
};

}  // namespace quellorn::engine
