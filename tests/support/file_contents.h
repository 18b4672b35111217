#pragma once

// Whole files read back by tests, to compare what a program wrote with what it should have.
// Free functions; safe from several threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quellorn::test_support {

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The same as bytes.
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path);

// The whole content of a file, or nothing when it cannot be opened or read: for tests in which
// a missing file and an empty one mean different things.
std::optional<std::string> FileContent(const std::filesystem::path& path);

}  // namespace quellorn::test_support
