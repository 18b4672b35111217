#include "engine/encoding/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "common/fd.h"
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
  std::size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // A name the file system takes must still fit once the marks are added (NAME_MAX is 255).
  constexpr std::size_t kMaxBase = 200;
  if (base.size() > kMaxBase) base.resize(kMaxBase);
  char tag[17];
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(RandomTag()));
  return folder + "." + base + "." + tag + ".part";
}

}  // namespace

std::string FileErrorText(const char* verb, const std::string& path, int error_number) {
  std::array<char, 256> buffer{};
  // The GNU strerror_r, unlike strerror, is safe from several threads.
  const char* reason = ::strerror_r(error_number, buffer.data(), buffer.size());
  return std::string("Cannot ") + verb + " " + path + ": " + reason;
}

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
  if (target_.empty()) Throw(ENOENT);
  // An unnamed file in the target's folder: a process killed while writing leaves nothing
  // behind, as the service host's stop does to the server. File systems without unnamed files
  // get a hidden named one, which only a kill can leave.
  const std::size_t slash = target_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
  // 0666 so that the umask, not this code, decides who may read the finished file.
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ >= 0) return;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) Throw(errno);
  for (int attempt = 0; attempt < 16; ++attempt) {
    temporary_ = TemporaryName(target_);
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) return;
    if (errno != EEXIST) break;
  }
  int error_number = errno;
  temporary_.clear();
  Throw(error_number);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

int OutputFile::TryWrite(std::span<const std::uint8_t> bytes) {
  if (error_ != 0) return -error_;
  while (!bytes.empty()) {
    ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return -error_;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return 0;
}

std::int64_t OutputFile::TrySeek(std::int64_t offset, int whence) {
  if (error_ != 0) return -error_;
  off_t position = ::lseek(fd_, offset, whence);
  if (position < 0) {
    error_ = errno;
    return -error_;
  }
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
  if (temporary_.empty()) NameUnnamedFile();
  // close reports the delayed write errors of some file systems (NFS, quotas).
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) Throw(errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) Throw(errno);
  temporary_.clear();
}

// A name of its own first, then the rename over the target: linking straight to the target
// would refuse a target that exists, and a rename replaces it in one step.
void OutputFile::NameUnnamedFile() {
  const std::string descriptor = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = TemporaryName(target_);
    if (::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporary_ = std::move(name);
      return;
    }
    if (errno != EEXIST) Throw(errno);
  }
  Throw(EEXIST);
}

void OutputFile::Throw(int error_number) const {
  throw EngineError(FileErrorText("write", target_, error_number));
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) throw EngineError(FileErrorText("read", path, errno));
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) throw EngineError(FileErrorText("read", path, errno));
  if (S_ISDIR(info.st_mode)) throw EngineError(FileErrorText("read", path, EISDIR));
  // Read straight into the result; a file that grows while being read is still read whole.
  std::vector<std::uint8_t> content(
      S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) + 1 : std::size_t{1} << 16);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(content.size() * 2);
    ssize_t got = ::read(fd.Get(), content.data() + used, content.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EngineError(FileErrorText("read", path, errno));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  content.resize(used);
  return content;
}

}  // namespace quellorn::engine
