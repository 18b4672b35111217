#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#include "common/file_io.h"
#include "common/program_path.h"

namespace quellorn {
namespace {

[[noreturn]] void ThrowErrno(int error_number) {
  throw std::system_error(error_number, std::generic_category());
}

std::uint64_t RandomTag() {
  // Unique per process by the counter, across processes by the seed; O_EXCL settles the rest.
  static const std::uint64_t seed = std::random_device{}() * 0x9E3779B97F4A7C15ull;
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = seed + counter.fetch_add(1) * 0xBF58476D1CE4E5B9ull + ::getpid();
  x ^= x >> 31;
  return x;
}

std::string TemporaryName(const std::string& target) {
  // Hidden, and marked as unfinished for anyone who finds one after a crash.
  std::string folder = FolderOf(target);
  std::string base = target.substr(folder.size());
  // A name the file system takes must still fit once the marks are added (NAME_MAX is 255).
  constexpr std::size_t kMaxBase = 200;
  if (base.size() > kMaxBase) base.resize(kMaxBase);
  char tag[17];
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(RandomTag()));
  return folder + "." + base + "." + tag + ".part";
}

std::string FolderToOpen(const std::string& path) {
  std::string folder = FolderOf(path);
  return folder.empty() ? "." : folder;
}

constexpr int kAttempts = 16;

}  // namespace

AtomicFile::AtomicFile(std::string target, mode_t new_mode)
    : target_(std::move(target)), new_mode_(new_mode) {
  if (target_.empty()) ThrowErrno(ENOENT);
  OpenUnnamed();
  open_ = true;
  CarryOverOwnerAndMode();
}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::OpenUnnamed() {
  fd_.Reset(::open(FolderToOpen(target_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, new_mode_));
  if (fd_) return;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) ThrowErrno(errno);
  OpenNamed();
}

void AtomicFile::OpenNamed() {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    temporary_ = TemporaryName(target_);
    fd_.Reset(::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, new_mode_));
    if (fd_) return;
    if (errno != EEXIST) break;
  }
  int error_number = errno;
  temporary_.clear();
  ThrowErrno(error_number);
}

// The replaced file's mode and owner carry over, as any careful program that saves by renaming
// leaves them. Keeping another owner works only with the privilege to do so; without it the file
// becomes the writer's. The owner goes first, because a change of owner clears the set-id bits.
void AtomicFile::CarryOverOwnerAndMode() {
  struct stat old {};
  if (::stat(target_.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return;
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
    [[maybe_unused]] int ignored = ::fchown(fd_.Get(), old.st_uid, old.st_gid);
  }
  if (::fchmod(fd_.Get(), old.st_mode & 07777) != 0) ThrowErrno(errno);
}

void AtomicFile::Write(std::string_view bytes) {
  if (int error = WriteAll(fd_.Get(), bytes); error != 0) ThrowErrno(error);
}

void AtomicFile::Keep(Existing existing, Durability durability) {
  if (durability == Durability::kOnDisk && ::fsync(fd_.Get()) != 0) ThrowErrno(errno);
  if (temporary_.empty()) NameUnnamed();
  // close reports the delayed write errors of some file systems (NFS, quotas).
  if (!fd_.Close()) ThrowErrno(errno);
  if (existing == Existing::kReplace) {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) ThrowErrno(errno);
  } else {
    // A second name, unlike a rename, never replaces what stands there.
    if (::link(temporary_.c_str(), target_.c_str()) != 0) ThrowErrno(errno);
    ::unlink(temporary_.c_str());
  }
  temporary_.clear();
  open_ = false;
  if (durability == Durability::kOnDisk) {
    // The new name reaches the disk with the folder; failing here loses nothing already done.
    Fd folder(::open(FolderToOpen(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.Get());
  }
}

// A name of its own first, then the rename over the target: linking straight to the target
// would refuse a target that exists, and a rename replaces it in one step.
void AtomicFile::NameUnnamed() {
  const std::string descriptor = "/proc/self/fd/" + std::to_string(fd_.Get());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = TemporaryName(target_);
    if (::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporary_ = std::move(name);
      return;
    }
    if (errno != EEXIST) ThrowErrno(errno);
  }
  ThrowErrno(EEXIST);
}

void AtomicFile::Discard() {
  if (!open_) return;
  open_ = false;
  fd_.Close();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace quellorn
