#include "engine/encoding/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include "common/duration_text.h"
#include "common/error_text.h"
#include "common/fd.h"
#include "common/file_io.h"
#include "common/program_path.h"
#include "common/symbolic_link.h"
#include "engine/engine_error.h"

namespace quellorn::engine {
namespace {

std::uint64_t RandomTag() {
  // Unique per process by the counter, across processes by the seed; O_EXCL settles the rest.
  static const std::uint64_t seed = std::random_device{}() * 0x9E3779B97F4A7C15ull;
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = seed + counter.fetch_add(1) * 0xBF58476D1CE4E5B9ull + ::getpid();
  x ^= x >> 31;
  return x;
}

std::string TemporaryName(const std::string& target) {
  // Hidden, in the target's own folder (rename must not cross file systems), and marked as
  // unfinished for anyone who finds one after a crash.
  std::string folder = FolderOf(target);
  std::string base = target.substr(folder.size());
  // A name the file system takes must still fit once the marks are added (NAME_MAX is 255).
  constexpr std::size_t kMaxBase = 200;
  if (base.size() > kMaxBase) base.resize(kMaxBase);
  char tag[17];
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(RandomTag()));
  return folder + "." + base + "." + tag + ".part";
}

}  // namespace

std::string FileErrorText(const char* verb, const std::string& path, int error_number) {
  return std::string("Cannot ") + verb + " " + path + ": " + ErrorText(error_number);
}

OutputFile::OutputFile(std::string target, std::chrono::milliseconds stall_timeout)
    : target_(std::move(target)), stall_timeout_(stall_timeout) {
  if (target_.empty()) Throw(ENOENT);
  // Writing through a link writes its target and leaves the link, a dangling one included.
  std::optional<std::string> followed = FollowLinks(target_);
  if (!followed) Throw(errno);
  path_ = std::move(*followed);
  struct stat old {};
  if (::stat(path_.c_str(), &old) != 0) {
    OpenTemporary();
    return;
  }
  if (S_ISDIR(old.st_mode)) Throw(EISDIR);
  if (!S_ISREG(old.st_mode)) {
    OpenInPlace();
    return;
  }
  OpenTemporary();
  KeepModeAndOwner(old);
}

OutputFile::~OutputFile() {
  fd_.Close();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

// A device or FIFO is opened without blocking, so that a FIFO nobody reads fails at once
// (ENXIO) instead of holding the request forever, and stays so: a write waits for it to take
// more only as long as stall_timeout_.
void OutputFile::OpenInPlace() {
  fd_.Reset(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd_) Throw(errno);
  in_place_ = true;
}

void OutputFile::OpenTemporary() {
  // An unnamed file in the target's folder: a process killed while writing leaves nothing
  // behind, as the service host's stop does to the server. File systems without unnamed files
  // get a hidden named one, which only a kill can leave.
  const std::string folder = FolderOf(path_);
  // 0666 so that the umask, not this code, decides who may read the finished file.
  fd_.Reset(::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (fd_) return;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) Throw(errno);
  for (int attempt = 0; attempt < 16; ++attempt) {
    temporary_ = TemporaryName(path_);
    fd_.Reset(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd_) return;
    if (errno != EEXIST) break;
  }
  int error_number = errno;
  temporary_.clear();
  Throw(error_number);
}

// The replaced file's mode and owner carry over, as any careful program that saves by renaming
// leaves them. Keeping another owner works only with the privilege to do so; without it the file
// becomes the writer's. The owner goes first, because a change of owner clears the set-id bits.
void OutputFile::KeepModeAndOwner(const struct stat& old) {
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
    [[maybe_unused]] int ignored = ::fchown(fd_.Get(), old.st_uid, old.st_gid);
  }
  if (::fchmod(fd_.Get(), old.st_mode & 07777) != 0) Throw(errno);
}

int OutputFile::TryWrite(std::span<const std::uint8_t> bytes) {
  if (error_ != 0) return -error_;
  std::size_t written = 0;
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  int error = in_place_ ? WriteAllWithin(fd_.Get(), data, stall_timeout_, &written)
                        : WriteAll(fd_.Get(), data, &written);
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
  off_t position = ::lseek(fd_.Get(), offset, whence);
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
  if (!in_place_ && temporary_.empty()) NameUnnamedFile();
  // close reports the delayed write errors of some file systems (NFS, quotas).
  if (!fd_.Close()) Throw(errno);
  if (in_place_) return;
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) Throw(errno);
  temporary_.clear();
}

// A name of its own first, then the rename over the target: linking straight to the target
// would refuse a target that exists, and a rename replaces it in one step.
void OutputFile::NameUnnamedFile() {
  const std::string descriptor = "/proc/self/fd/" + std::to_string(fd_.Get());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = TemporaryName(path_);
    if (::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporary_ = std::move(name);
      return;
    }
    if (errno != EEXIST) Throw(errno);
  }
  Throw(EEXIST);
}

void OutputFile::Throw(int error_number) const {
  if (error_number == ETIMEDOUT && in_place_) {
    throw EngineError("Cannot write " + target_ + ": it took nothing for " +
                      DurationText(stall_timeout_));
  }
  throw EngineError(FileErrorText("write", target_, error_number));
}

}  // namespace quellorn::engine
