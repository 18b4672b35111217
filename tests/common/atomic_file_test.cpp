#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/file_contents.h"
#include "tests/support/temp_folder.h"

namespace quellorn {
namespace {

namespace fs = std::filesystem;
using Existing = AtomicFile::Existing;
using Durability = AtomicFile::Durability;

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

int ErrnoOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return 0;
}

TEST(AtomicFile, AppearsWholeOnlyWhenKept) {
  for (Durability durability : {Durability::kCached, Durability::kOnDisk}) {
    test_support::TempFolder dir("atomic");
    const std::string target = dir.File("out.txt");
    {
      AtomicFile file(target, 0600);
      file.Write("first ");
      // Nothing shows while it is written, not even under another name.
      EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
      file.Write("second");
      file.Keep(Existing::kReplace, durability);
    }
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.txt"});
    EXPECT_EQ(test_support::ReadFile(target), "first second");
    EXPECT_EQ(ModeOf(target), 0600);
  }
}

// What a file written for a target that exists does to it: only Keep under kReplace changes it,
// and then with the mode of what it replaced; nothing else is left in the folder.
TEST(AtomicFile, AnExistingTargetChangesOnlyWhenReplaced) {
  const struct {
    const char* name;
    std::function<void(AtomicFile&)> finish;
    int error;
    std::string content;
  } cases[] = {
      {"destroyed unkept", [](AtomicFile&) {}, 0, "old"},
      {"discarded", [](AtomicFile& file) { file.Discard(); }, 0, "old"},
      {"replacing", [](AtomicFile& file) { file.Keep(Existing::kReplace, Durability::kCached); }, 0,
       "new"},
      {"refusing", [](AtomicFile& file) { file.Keep(Existing::kRefuse, Durability::kOnDisk); },
       EEXIST, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder dir("atomic");
    const std::string target = dir.File("settings.ini");
    std::ofstream(target) << "old";
    fs::permissions(target, fs::perms(0640));
    {
      AtomicFile file(target, 0666);
      file.Write("new");
      EXPECT_EQ(ErrnoOf([&] { c.finish(file); }), c.error);
    }
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"settings.ini"});
    EXPECT_EQ(test_support::ReadFile(target), c.content);
    EXPECT_EQ(ModeOf(target), 0640);
  }
}

TEST(AtomicFile, RefusingKeepsWhereNothingStands) {
  test_support::TempFolder dir("atomic");
  const std::string target = dir.File("Service1.service");
  AtomicFile file(target, 0644);
  file.Write("unit");
  file.Keep(Existing::kRefuse, Durability::kOnDisk);
  EXPECT_EQ(test_support::ReadFile(target), "unit");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"Service1.service"});
}

TEST(AtomicFile, FailsWithTheSystemsReason) {
  test_support::TempFolder dir("atomic");
  EXPECT_EQ(ErrnoOf([&] { AtomicFile(dir.File("missing/out.txt"), 0644); }), ENOENT);
  EXPECT_EQ(ErrnoOf([&] { AtomicFile("", 0644); }), ENOENT);
}

// What would fail only at the rename fails at once, before anything is written, and leaves the
// folder as it was.
TEST(AtomicFile, ATargetThatCannotBeRenamedOverFailsBeforeAnythingIsWritten) {
  test_support::TempFolder dir("atomic");
  fs::create_directory(dir.File("folder"));
  const struct {
    std::string name;
    int error;
  } cases[] = {
      {std::string(NAME_MAX, 'n'), 0},
      {std::string(NAME_MAX + 1, 'n'), ENAMETOOLONG},
      {"folder", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(ErrnoOf([&] { AtomicFile(dir.File(c.name), 0644); }), c.error);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"folder"});
  }
}

// A symbolic link at the target is replaced, never followed: its target lends the new file
// neither owner nor mode, and stays as it is. A regular file replaced lends both, but never its
// set-user-ID and set-group-ID bits.
TEST(AtomicFile, ALinkLendsNothingAndAReplacedFileNoSetIdBits) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    bool link;
    mode_t old_mode;
    mode_t new_mode;
  } cases[] = {
      {"a link to a set-user-ID program", true, 04755, 0600},
      {"a set-user-ID and set-group-ID file", false, 06755, 0755},
      {"a file with the sticky bit", false, 01640, 01640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder dir("atomic");
    const std::string program = dir.File("program");
    std::ofstream(program) << "old";
    // Another user's, where the test may give it one: the owner would carry over with the mode.
    // (A change of owner clears the set-ID bits, so the mode comes after it.)
    if (root) {
      ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(program.c_str(), c.old_mode), 0);
    const std::string target = c.link ? dir.File("out.json") : program;
    if (c.link) fs::create_symlink("program", target);
    {
      AtomicFile file(target, 0600);
      file.Write("new");
      file.Keep(Existing::kReplace, Durability::kCached);
    }
    struct stat written {};
    ASSERT_EQ(::lstat(target.c_str(), &written), 0);
    EXPECT_TRUE(S_ISREG(written.st_mode));
    EXPECT_EQ(written.st_mode & 07777, c.new_mode);
    EXPECT_EQ(written.st_uid, c.link || !root ? ::geteuid() : 65534u);
    EXPECT_EQ(test_support::ReadFile(target), "new");
    if (c.link) {
      EXPECT_EQ(test_support::ReadFile(program), "old");
      EXPECT_EQ(ModeOf(program), c.old_mode);
    }
  }
}

// Files kept together all replace what stood at their targets, or none does: a rename that
// fails half-way puts back the ones renamed before it, and leaves nothing else behind.
TEST(AtomicFile, FilesKeptTogetherAllTakeTheirPlacesOrNone) {
  const struct {
    const char* name;
    bool first_stood, second_stood;
    bool folder_at_second;  // put there once the files are open, as another program would
  } cases[] = {
      {"both replace", true, true, false},
      {"both new", false, false, false},
      {"the second meets a folder", true, false, true},
      {"the first new, the second meets a folder", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder dir("atomic");
    const std::string first = dir.File("a.json");
    const std::string second = dir.File("a.vtt");
    if (c.first_stood) std::ofstream(first) << "old first";
    if (c.second_stood) std::ofstream(second) << "old second";
    const std::vector<std::string> before = dir.Entries();
    AtomicFile first_file(first, 0644);
    AtomicFile second_file(second, 0644);
    first_file.Write("new first");
    second_file.Write("new second");
    if (c.folder_at_second) fs::create_directory(second);
    try {
      AtomicFile::KeepTogether({&first_file, &second_file}, Durability::kOnDisk);
      EXPECT_FALSE(c.folder_at_second);
      EXPECT_EQ(test_support::ReadFile(first), "new first");
      EXPECT_EQ(test_support::ReadFile(second), "new second");
      EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.json", "a.vtt"}));
    } catch (const AtomicFile::TargetError& error) {
      EXPECT_TRUE(c.folder_at_second);
      EXPECT_EQ(error.code().value(), EISDIR);
      EXPECT_EQ(error.target(), second);
      first_file.Discard();
      second_file.Discard();
      EXPECT_TRUE(fs::is_directory(second));
      EXPECT_EQ(fs::exists(first), c.first_stood);
      if (c.first_stood) {
        EXPECT_EQ(test_support::ReadFile(first), "old first");
      }
      std::vector<std::string> expected = before;
      expected.emplace_back("a.vtt");
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(dir.Entries(), expected);
    }
  }
}

// The older file at a path survives its replacement under a second name, which Restore puts
// back and the destructor drops.
TEST(PriorVersion, PutsTheOlderFileBackOrLetsTheNewerStand) {
  const struct {
    const char* name;
    bool stood;
    bool restore;
    const char* after;  // nullptr: nothing
  } cases[] = {
      {"restored", true, true, "old"},
      {"kept as replaced", true, false, "new"},
      {"restored where none stood", false, true, nullptr},
      {"none stood, kept as written", false, false, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder dir("atomic");
    const std::string path = dir.File("a.mp3");
    if (c.stood) std::ofstream(path) << "old";
    {
      PriorVersion older(path);
      AtomicFile file(path, 0644);
      file.Write("new");
      file.Keep(Existing::kReplace, Durability::kCached);
      if (c.restore) older.Restore();
    }
    if (c.after == nullptr) {
      EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(dir.Entries(), std::vector<std::string>{"a.mp3"});
      EXPECT_EQ(test_support::ReadFile(path), c.after);
    }
  }
}

}  // namespace
}  // namespace quellorn
