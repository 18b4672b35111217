// The runtime folder given to Qt when the environment names none: this user's own, mode 0700,
// never a link or someone else's folder.

#include "server/runtime_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace quellorn {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

// True when `path` is a folder, not a link, of this user's with mode 0700.
bool IsPrivateFolder(const std::string& path) {
  // lstat reports on the link itself, so a link to a perfectly good folder still fails S_ISDIR.
  // The mask 07777 keeps the set-ID and sticky bits in the comparison, so those must be clear too.
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700;
}

std::string UsualName(const TempFolder& parent) {
  return parent.File("quellorn-runtime-" + std::to_string(::geteuid()));
}

TEST(PrivateRuntimeFolder, IsMadeWithMode0700WhenMissingAndTheSameNextTime) {
  const TempFolder parent("runtime");
  const std::string folder = PrivateRuntimeFolder(parent.path());
  EXPECT_EQ(folder, UsualName(parent));
  EXPECT_TRUE(IsPrivateFolder(folder));
  // The second call meets the folder the first one made and must take it again instead of moving
  // on to another name.
  EXPECT_EQ(PrivateRuntimeFolder(parent.path()), folder);
}

TEST(PrivateRuntimeFolder, ThisUsersFolderWithOtherRightsIsMadePrivate) {
  const TempFolder parent("runtime");
  const std::string usual = UsualName(parent);
  fs::create_directory(usual);
  // This makes the mode 0741: 0700 for the owner, 0040 for the group and 0001 for others. Setting
  // it apart from the creation keeps the umask out of the result.
  fs::permissions(usual, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  EXPECT_EQ(PrivateRuntimeFolder(parent.path()), usual);
  EXPECT_TRUE(IsPrivateFolder(usual));
}

TEST(PrivateRuntimeFolder, ANameTakenByALinkOrAFileGivesAFolderOfAnotherName) {
  const TempFolder parent("runtime");
  const TempFolder elsewhere("runtime-target");
  const std::string usual = UsualName(parent);
  // The target is a real folder of this user's, so a check that followed the link could accept it.
  fs::create_directory_symlink(elsewhere.path(), usual);
  const std::string instead = PrivateRuntimeFolder(parent.path());
  EXPECT_NE(instead, usual);
  EXPECT_TRUE(instead.starts_with(usual + "-")) << instead;
  EXPECT_TRUE(IsPrivateFolder(instead));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));  // the link's target is left alone

  // fs::remove takes away the link and not its target, which frees the usual name for a regular
  // file.
  fs::remove(usual);
  { std::ofstream(usual) << "a file"; }
  const std::string again = PrivateRuntimeFolder(parent.path());
  EXPECT_NE(again, usual);
  EXPECT_TRUE(IsPrivateFolder(again));
}

TEST(PrivateRuntimeFolder, AnotherUsersFolderIsNotTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder that is another user's";
  const TempFolder parent("runtime");
  const std::string usual = UsualName(parent);
  ASSERT_EQ(::mkdir(usual.c_str(), 0700), 0);
  // The mode is already 0700, so the owner is the one thing that can rule this folder out.
  ASSERT_EQ(::chown(usual.c_str(), 65534, 65534), 0);
  const std::string instead = PrivateRuntimeFolder(parent.path());
  EXPECT_NE(instead, usual);
  EXPECT_TRUE(IsPrivateFolder(instead));
}

TEST(GiveQtARuntimeFolder, SetsOnlyAnUnsetOrEmptyVariable) {
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  // A copy is needed because setenv may invalidate what getenv returned. After this, `before`
  // serves just to tell unset from set.
  const std::string saved = before ? before : "";

  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  GiveQtARuntimeFolder();
  EXPECT_STREQ(std::getenv("XDG_RUNTIME_DIR"), "/run/user/1000");

  // Each pass sets its own starting state, so the folder given in the first pass cannot satisfy
  // the second.
  for (bool empty : {false, true}) {
    if (empty) {
      ::setenv("XDG_RUNTIME_DIR", "", 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    GiveQtARuntimeFolder();
    const char* given = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(given, nullptr);
    EXPECT_TRUE(IsPrivateFolder(given)) << given;
  }

  if (before) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace quellorn
