#pragma once

// A file that appears whole at its target or not at all. The bytes go to a file in the target's
// own folder (rename must not cross file systems): an unnamed one where the file system has
// them, so that even a kill mid-write leaves nothing behind, otherwise a hidden
// ".<name>.<tag>.part" one. Keep names it as the target; anything else, the destructor
// included, discards it. A regular file that the target replaces passes on its owner and mode,
// never its set-user-ID and set-group-ID bits; a symbolic link at the target passes on nothing
// (it is replaced, not followed). A target that cannot be written (a name too long for its file
// system, a folder standing there) fails at construction, before anything is written.
// One instance belongs to one thread; instances on different threads are independent.
//
// Failures throw std::system_error carrying the errno, which each caller turns into its own
// message.

#include <sys/stat.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/fd.h"

namespace quellorn {

class AtomicFile {
 public:
  // What Keep does with a file already at the target.
  enum class Existing { kReplace, kRefuse };
  // Whether Keep waits until the file and its name are on the disk.
  enum class Durability { kCached, kOnDisk };

  // `new_mode` is for a target that does not exist yet, the umask applying as to any new file.
  AtomicFile(std::string target, mode_t new_mode);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // For writing, reading back and seeking; closed by Keep.
  int Descriptor() const { return fd_.Get(); }
  void Write(std::string_view bytes);

  // Puts the file at the target: EEXIST under kRefuse when something is there already.
  void Keep(Existing existing, Durability durability);
  void Discard();

  // What KeepTogether throws: the errno, as every failure here, and the file it failed at.
  class TargetError : public std::system_error {
   public:
    TargetError(int error_number, std::string target)
        : std::system_error(error_number, std::generic_category()), target_(std::move(target)) {}
    const std::string& target() const { return target_; }

   private:
    std::string target_;
  };

  // Puts every file at its target, replacing what stands there, or none of them: all are
  // written out, named and closed before the first is renamed, and when one cannot be, those
  // renamed before it are put back with the files they replaced. Where the file system cannot
  // exchange two names (RENAME_EXCHANGE), a file replaced so is gone once renamed over.
  static void KeepTogether(std::initializer_list<AtomicFile*> files, Durability durability);

  const std::string& target() const { return target_; }

 private:
  void OpenUnnamed();
  void OpenNamed();
  void CheckTarget();
  void CarryOverOwnerAndMode(const struct stat& old);
  void Ready(Durability durability);
  void NameUnnamed();
  // KeepTogether's steps: the file at the target with what it replaced under the temporary
  // name, then either that dropped or the two names exchanged back.
  void Exchange();
  void Unexchange();
  void DropReplaced();
  void SyncFolder() const;

  enum class Placed { kNot, kRenamed, kExchanged };

  std::string target_;
  mode_t new_mode_;
  std::string temporary_;  // empty while the file has no name
  Fd fd_;
  bool open_ = false;             // false once kept or discarded
  Placed placed_ = Placed::kNot;  // by Exchange: kExchanged left the replaced file under temporary_
};

// The file that stands at a path, kept under a second name beside it while something else
// replaces it, so that it can be put back: what a group of files written one after another
// (KeepTogether above, after a file some other code kept) needs to leave the older files as they
// were when a later one fails. The second name is a hard link, a hidden ".<name>.<tag>.part";
// where none can be made (a file system without them, another user's file under
// fs.protected_hardlinks) nothing is kept, and Restore can only remove the newer file.
class PriorVersion {
 public:
  // Keeps the regular file at `path`, if one stands there.
  explicit PriorVersion(std::string path);
  // Drops the second name: the file at the path stays as it is then.
  ~PriorVersion();
  PriorVersion(const PriorVersion&) = delete;
  PriorVersion& operator=(const PriorVersion&) = delete;

  // Puts the kept file back at the path; where nothing is kept (nothing stood there, or no second
  // name could be made), removes the regular file that stands there now. Best effort: this runs
  // while a failure is on its way out.
  void Restore();

 private:
  std::string path_;
  std::string kept_;  // empty when nothing is kept
};

}  // namespace quellorn
