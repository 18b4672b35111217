#pragma once

// A file that appears whole at its target or not at all. The bytes go to a file in the target's
// own folder (rename must not cross file systems): an unnamed one where the file system has
// them, so that even a kill mid-write leaves nothing behind, otherwise a hidden
// ".<name>.<tag>.part" one. Keep names it as the target; anything else, the destructor
// included, discards it. A regular file that the target replaces passes on its owner and mode.
// One instance belongs to one thread; instances on different threads are independent.
//
// Failures throw std::system_error carrying the errno, which each caller turns into its own
// message.

#include <sys/types.h>

#include <string>
#include <string_view>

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

  const std::string& target() const { return target_; }

 private:
  void OpenUnnamed();
  void OpenNamed();
  void CarryOverOwnerAndMode();
  void NameUnnamed();

  std::string target_;
  mode_t new_mode_;
  std::string temporary_;  // empty while the file has no name
  Fd fd_;
  bool open_ = false;  // false once kept or discarded
};

}  // namespace quellorn
