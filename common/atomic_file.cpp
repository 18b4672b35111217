#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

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
  try {
    CheckTarget();
  } catch (...) {
    Discard();  // a named temporary file must not outlive the failure
    throw;
  }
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

// What would fail only at the rename, found before a byte is written: a name longer than the
// file system takes (the folder's own limit, which can be below NAME_MAX), a path past PATH_MAX,
// a folder standing at the target.
void AtomicFile::CheckTarget() {
  const std::size_t name = target_.size() - FolderOf(target_).size();
  long name_max = ::fpathconf(fd_.Get(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  if (target_.size() >= PATH_MAX || name > static_cast<std::size_t>(name_max)) {
    ThrowErrno(ENAMETOOLONG);
  }
  // lstat, not stat: a symbolic link is replaced, and its target lends the new file nothing.
  struct stat old {};
  if (::lstat(target_.c_str(), &old) != 0) return;
  if (S_ISDIR(old.st_mode)) ThrowErrno(EISDIR);
  if (S_ISREG(old.st_mode)) CarryOverOwnerAndMode(old);
}

// The replaced file's mode and owner carry over, as any careful program that saves by renaming
// leaves them. Keeping another owner works only with the privilege to do so; without it the file
// becomes the writer's. The set-user-ID and set-group-ID bits never carry over: what is written
// here is data, and a program that stood at the target must not lend its privileges to it.
void AtomicFile::CarryOverOwnerAndMode(const struct stat& old) {
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
    [[maybe_unused]] int ignored = ::fchown(fd_.Get(), old.st_uid, old.st_gid);
  }
  constexpr mode_t kCarried = 07777 & ~(S_ISUID | S_ISGID);
  if (::fchmod(fd_.Get(), old.st_mode & kCarried) != 0) ThrowErrno(errno);
}

void AtomicFile::Write(std::string_view bytes) {
  if (int error = WriteAll(fd_.Get(), bytes); error != 0) ThrowErrno(error);
}

// Everything before the rename: after it, the file is whole under its temporary name.
void AtomicFile::Ready(Durability durability) {
  if (durability == Durability::kOnDisk && ::fsync(fd_.Get()) != 0) ThrowErrno(errno);
  if (temporary_.empty()) NameUnnamed();
  // close reports the delayed write errors of some file systems (NFS, quotas).
  if (!fd_.Close()) ThrowErrno(errno);
}

void AtomicFile::Keep(Existing existing, Durability durability) {
  Ready(durability);
  if (existing == Existing::kReplace) {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) ThrowErrno(errno);
  } else {
    // A second name, unlike a rename, never replaces what stands there.
    if (::link(temporary_.c_str(), target_.c_str()) != 0) ThrowErrno(errno);
    ::unlink(temporary_.c_str());
  }
  temporary_.clear();
  open_ = false;
  if (durability == Durability::kOnDisk) SyncFolder();
}

// The new name reaches the disk with the folder; failing here loses nothing already done.
void AtomicFile::SyncFolder() const {
  Fd folder(::open(FolderToOpen(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.Get());
}

void AtomicFile::KeepTogether(std::initializer_list<AtomicFile*> files, Durability durability) {
  // Whatever can fail but the renames, first: a full disk or a failed close stops it here.
  for (AtomicFile* file : files) {
    try {
      file->Ready(durability);
    } catch (const std::system_error& error) {
      throw TargetError(error.code().value(), file->target());
    }
  }
  std::vector<AtomicFile*> placed;
  placed.reserve(files.size());  // nothing can fail between a rename and its record
  for (AtomicFile* file : files) {
    try {
      file->Exchange();
    } catch (const std::system_error& error) {
      // The last renamed goes back first.
      for (std::size_t back = placed.size(); back > 0; --back) placed[back - 1]->Unexchange();
      throw TargetError(error.code().value(), file->target());
    }
    placed.push_back(file);
  }
  for (AtomicFile* file : files) file->DropReplaced();
  if (durability == Durability::kOnDisk) {
    for (AtomicFile* file : files) file->SyncFolder();
  }
}

// Exchanging the names, where the file system can, keeps the replaced file under the temporary
// name, so that Unexchange can put it back; where nothing stands at the target, a rename that
// replaces nothing, so that a file put there meanwhile is exchanged instead.
void AtomicFile::Exchange() {
  const char* from = temporary_.c_str();
  const char* to = target_.c_str();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
      placed_ = Placed::kExchanged;
      // An exchange, unlike a rename, trades a file for a folder: it goes back at once.
      struct stat replaced {};
      if (::lstat(from, &replaced) == 0 && S_ISDIR(replaced.st_mode)) {
        Unexchange();
        ThrowErrno(EISDIR);
      }
      return;
    }
    if (errno == EINVAL || errno == ENOSYS) break;
    if (errno != ENOENT) ThrowErrno(errno);
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
      placed_ = Placed::kRenamed;
      return;
    }
    if (errno == EINVAL || errno == ENOSYS) break;
    if (errno != EEXIST) ThrowErrno(errno);
  }
  // A file system without either (some network ones): what stood there is gone once replaced.
  if (::rename(from, to) != 0) ThrowErrno(errno);
  placed_ = Placed::kRenamed;
}

// Best effort, while a failure is on its way out: the file goes back under its temporary name,
// which Discard then removes.
void AtomicFile::Unexchange() {
  const char* from = temporary_.c_str();
  const char* to = target_.c_str();
  if (placed_ == Placed::kExchanged) {
    ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
  } else if (placed_ == Placed::kRenamed && ::rename(to, from) != 0) {
    ::unlink(to);
  }
  placed_ = Placed::kNot;
}

void AtomicFile::DropReplaced() {
  if (placed_ == Placed::kExchanged) ::unlink(temporary_.c_str());
  placed_ = Placed::kNot;
  temporary_.clear();
  open_ = false;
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

PriorVersion::PriorVersion(std::string path) : path_(std::move(path)) {
  struct stat old {};
  if (::lstat(path_.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = TemporaryName(path_);
    if (::link(path_.c_str(), name.c_str()) == 0) {
      kept_ = std::move(name);
      return;
    }
    if (errno != EEXIST) return;
  }
}

PriorVersion::~PriorVersion() {
  if (!kept_.empty()) ::unlink(kept_.c_str());
}

void PriorVersion::Restore() {
  if (kept_.empty()) {
    struct stat now {};
    if (::lstat(path_.c_str(), &now) == 0 && S_ISREG(now.st_mode)) ::unlink(path_.c_str());
    return;
  }
  // A rename between two names of one file (nothing replaced it) changes nothing, and leaves the
  // second name for the destructor as ever.
  ::rename(kept_.c_str(), path_.c_str());
}

}  // namespace quellorn
