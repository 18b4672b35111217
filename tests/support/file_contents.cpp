#include "tests/support/file_contents.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace quellorn::test_support {

std::string ReadFile(const std::filesystem::path& path) {
  return FileContent(path).value_or(std::string());
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::string> FileContent(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return content;
}

}  // namespace quellorn::test_support
