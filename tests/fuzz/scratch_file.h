#pragma once

// The one file a fuzzer that goes through the file system writes and reads for every input.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/fuzz/fuzz_check.h"

namespace quellorn::fuzz {

// `file_name` in a folder of this process's own, in memory when the machine has /dev/shm so that
// the renames and flushes of every input cost little; the folder goes when the process exits.
// The first call decides the path; every later one gives the same.
inline const std::string& ScratchFilePath(const std::string& file_name) {
  // Held for the whole run and never freed: the clean-up at exit still needs it after static
  // objects are gone.
  static const std::string* const folder = [] {
    std::string name = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    name += "/quellorn-fuzz-XXXXXX";
    Check(::mkdtemp(name.data()) != nullptr, "mkdtemp");
    return new std::string(name);
  }();
  static const std::string path = [&] {
    std::atexit([] { std::filesystem::remove_all(*folder); });
    return *folder + "/" + file_name;
  }();
  return path;
}

}  // namespace quellorn::fuzz
