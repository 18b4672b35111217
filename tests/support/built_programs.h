#pragma once

// Where the programs under test were built, for tests that start the real voice worker.

#include <cstdlib>
#include <string>

namespace quellorn::test_support {

// The folder CTest names in QUELLORN_BIN_DIR; "bin" under the working folder for a test run by
// hand without it.
inline std::string BuiltProgramsFolder() {
  const char* bin = std::getenv("QUELLORN_BIN_DIR");
  return bin != nullptr ? bin : "bin";
}

}  // namespace quellorn::test_support
