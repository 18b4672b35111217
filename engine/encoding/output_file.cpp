#include "engine/encoding/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "common/atomic_file.h"
#include "common/duration_text.h"
#include "common/fd.h"
#include "common/file_io.h"
#include "common/symbolic_link.h"
#include "engine/engine_error.h"

namespace quellorn::engine {

OutputFile::OutputFile(std::string target, std::chrono::milliseconds stall_timeout)
    : target_(std::move(target)), stall_timeout_(stall_timeout) {
  if (target_.empty()) Throw(ENOENT);
  // Writing through a link writes its target and leaves the link, a dangling one included.
  std::optional<std::string> followed = FollowLinks(target_);
  if (!followed) Throw(errno);
  path_ = std::move(*followed);
  struct stat old {};
  if (::stat(path_.c_str(), &old) == 0 && !S_ISREG(old.st_mode)) {
    if (S_ISDIR(old.st_mode)) Throw(EISDIR);
    OpenInPlace();
    return;
  }
  try {
    // 0666 so that the umask, not this code, decides who may read the finished file.
    whole_.emplace(path_, 0666);
  } catch (const std::system_error& error) {
    Throw(error.code().value());
  }
}

OutputFile::~OutputFile() = default;

int OutputFile::Descriptor() const { return in_place_ ? device_.Get() : whole_->Descriptor(); }

// A device or FIFO is opened without blocking, so that a FIFO nobody reads fails at once
// (ENXIO) instead of holding the request forever, and stays so: a write waits for it to take
// more only as long as stall_timeout_.
void OutputFile::OpenInPlace() {
  device_.Reset(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!device_) Throw(errno);
  in_place_ = true;
}

int OutputFile::TryWrite(std::span<const std::uint8_t> bytes) {
  if (error_ != 0) return -error_;
  std::size_t written = 0;
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  int error = in_place_ ? WriteAllWithin(Descriptor(), data, stall_timeout_, &written)
                        : WriteAll(Descriptor(), data, &written);
  position_ += written;
  size_ = std::max(size_, position_);
  if (error != 0) {
    error_ = error;
    return -error_;
  }
  return 0;
}

std::int64_t OutputFile::TrySeek(std::int64_t offset, int whence) {
  if (error_ != 0) return -error_;
  if (in_place_) return -ESPIPE;  // not a failure of the file: the caller asked what it cannot
  off_t position = ::lseek(Descriptor(), offset, whence);
  if (position < 0) {
    error_ = errno;
    return -error_;
  }
  position_ = static_cast<std::uint64_t>(position);
  return position;
}

void OutputFile::ThrowIfFailed() const {
  if (error_ != 0) Throw(error_);
}

void OutputFile::Write(std::span<const std::uint8_t> bytes) {
  TryWrite(bytes);
  ThrowIfFailed();
}

void OutputFile::Commit() {
  ThrowIfFailed();
  if (in_place_) {
    // close reports the delayed write errors of some file systems (NFS, quotas).
    if (!device_.Close()) Throw(errno);
    return;
  }
  try {
    whole_->Keep(AtomicFile::Existing::kReplace, AtomicFile::Durability::kCached);
  } catch (const std::system_error& error) {
    Throw(error.code().value());
  }
}

void OutputFile::Throw(int error_number) const {
  if (error_number == ETIMEDOUT && in_place_) {
    throw FileError("write", target_, "it took nothing for " + DurationText(stall_timeout_));
  }
  throw FileError("write", target_, error_number);
}

}  // namespace quellorn::engine
