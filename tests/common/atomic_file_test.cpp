#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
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

}  // namespace
}  // namespace quellorn
