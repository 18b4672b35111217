#include "common/symbolic_link.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/temp_folder.h"

namespace quellorn {
namespace {

namespace fs = std::filesystem;

TEST(SymbolicLink, FollowsTheLastComponentToWhereItsChainEnds) {
  test_support::TempFolder dir("links");
  const std::string real = dir.File("real");
  std::ofstream(real) << "x";
  fs::create_directory(dir.File("sub"));
  fs::create_symlink(real, dir.File("absolute"));
  fs::create_symlink("real", dir.File("relative"));
  fs::create_symlink("../real", dir.File("sub/up"));
  fs::create_symlink("sub/up", dir.File("chain"));
  fs::create_symlink("nowhere/../fresh", dir.File("dangling"));
  fs::create_symlink("loop-b", dir.File("loop-a"));
  fs::create_symlink("loop-a", dir.File("loop-b"));

  const struct {
    std::string path;
    std::optional<std::string> end;
  } cases[] = {
      {dir.File("absolute"), real},
      {dir.File("relative"), real},
      // Relative targets count from the folder of the link that holds them.
      {dir.File("sub/up"), dir.File("sub/../real")},
      {dir.File("chain"), dir.File("sub/../real")},
      // Nothing needs to stand at the end; writing there creates the file.
      {dir.File("dangling"), dir.File("nowhere/../fresh")},
      {real, real},
      {dir.File("missing"), dir.File("missing")},
      {dir.File("loop-a"), std::nullopt},
  };
  for (const auto& [path, end] : cases) {
    SCOPED_TRACE(path);
    const std::optional<std::string> followed = FollowLinks(path);
    const int error = errno;
    EXPECT_EQ(followed, end);
    if (!end) {
      EXPECT_EQ(error, ELOOP);
    }
  }
}

}  // namespace
}  // namespace quellorn
