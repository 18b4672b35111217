#pragma once

// A fresh folder under /tmp for one test, removed with everything in it at the end, read-only
// folders inside included. Readable by everyone, so that a program the test runs as another user
// can be started from it. Used from one thread.

#include <string>
#include <string_view>
#include <vector>

namespace quellorn::test_support {

class TempFolder {
 public:
  // `label` goes into the folder's name, to tell whose folder a leftover one was.
  explicit TempFolder(std::string_view label = "test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Names in the folder, sorted, without "." and "..".
  std::vector<std::string> Entries() const;

 private:
  std::string path_;
};

}  // namespace quellorn::test_support
