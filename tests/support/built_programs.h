#pragma once

// Where the programs under test were built, for tests that start the real voice worker, the
// speech server or the service host. The one place that reads QUELLORN_BIN_DIR.

#include <cstdlib>
#include <optional>
#include <string>

namespace quellorn::test_support {

// The folder CTest names in QUELLORN_BIN_DIR; nothing for a test run by hand without it.
inline std::optional<std::string> NamedProgramsFolder() {
  const char* bin = std::getenv("QUELLORN_BIN_DIR");
  if (bin == nullptr) return std::nullopt;
  return std::string(bin);
}

// The same, "bin" under the working folder when none is named.
inline std::string BuiltProgramsFolder() { return NamedProgramsFolder().value_or("bin"); }

}  // namespace quellorn::test_support
