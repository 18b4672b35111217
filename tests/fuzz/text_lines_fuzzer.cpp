// A text file's bytes as the request handler loads them: everything up to the first NUL, cut into
// lines at CR LF, CR or LF, and joined again with CR LF after every line.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "server/request_handler.h"
#include "tests/fuzz/fuzz_check.h"

namespace quellorn::fuzz {
namespace {

// The text the engine is given, built another way: the line ends made uniform first, then the
// last line closed.
std::string ReferenceJoined(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  std::string joined;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' || bytes[i] == '\n') {
      joined += "\r\n";
      if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      joined += bytes[i];
    }
  }
  if (!joined.empty() && !joined.ends_with("\r\n")) joined += "\r\n";
  return joined;
}

const std::string& FilePath() {
  // Held for the whole run and never freed: the clean-up at exit still needs it after static
  // objects are gone.
  static const std::string* const folder = [] {
    std::string name = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    name += "/quellorn-text-fuzz-XXXXXX";
    Check(::mkdtemp(name.data()) != nullptr, "mkdtemp");
    return new std::string(name);
  }();
  static const std::string path = [] {
    std::atexit([] { std::filesystem::remove_all(*folder); });
    return *folder + "/a.txt";
  }();
  return path;
}

}  // namespace
}  // namespace quellorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellorn::fuzz::Check;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string& path = quellorn::fuzz::FilePath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    Check(out.good(), "the fuzz input reaches the file");
  }
  std::vector<std::string> lines = quellorn::LoadTextLines(path);
  for (const std::string& line : lines) {
    Check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
          "a line holds no line break and no NUL");
  }
  Check(quellorn::JoinTextLines(lines) == quellorn::fuzz::ReferenceJoined(bytes),
        "the joined lines are the text up to its NUL with CR LF line ends");
  return 0;
}
