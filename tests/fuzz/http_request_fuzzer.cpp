// The HTTP request head as the front end reads it from a real socket, against a reference model
// of the exchange's rules: request line, header lines, Content-Length and the body, and every
// reason to close without an answer. The bound of the whole head (1 MiB) lies beyond any input
// that the socket's buffer takes here; the unit tests hold it.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "platform/http/http_exchange.h"
#include "tests/fuzz/fuzz_check.h"

namespace quellorn::fuzz {
namespace {

using http::HttpRequest;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A Content-Length is decimal digits only and must fit in 64 bits.
std::optional<std::uint64_t> ReferenceLength(std::string_view value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  for (char c : value) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

// What a client that sent `bytes` and then closed its sending side gets read.
std::optional<HttpRequest> ReferenceRead(std::string_view bytes) {
  std::size_t position = 0;
  auto next_line = [&]() -> std::optional<std::string_view> {
    std::size_t lf = bytes.find('\n', position);
    if (lf == std::string_view::npos) return std::nullopt;  // the client left mid-line
    std::string_view line = bytes.substr(position, lf - position);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > http::kMaxLineLength) return std::nullopt;
    position = lf + 1;
    return line;
  };

  std::optional<std::string_view> line = next_line();
  if (!line) return std::nullopt;
  std::size_t first = line->find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t last = line->rfind(' ');
  HttpRequest request;
  request.method = line->substr(0, first);
  request.version = line->substr(last + 1);
  if (last > first) request.target = line->substr(first + 1, last - first - 1);
  std::size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  if (!SameLetters(request.method, "GET") && !SameLetters(request.method, "POST") &&
      !SameLetters(request.method, "HEAD")) {
    return std::nullopt;
  }

  std::optional<std::uint64_t> content_length;
  for (;;) {
    line = next_line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(line->substr(0, colon));
    std::string_view value = Trim(line->substr(colon + 1));
    if (SameLetters(name, "Authorization") &&
        !SameLetters(value.substr(0, value.find_first_of(" \t")), "Basic")) {
      return std::nullopt;
    }
    if (SameLetters(name, "Content-Length") && !content_length) {
      content_length = ReferenceLength(value);
      if (!content_length) return std::nullopt;
    }
    request.headers.emplace_back(name, value);
  }

  // The body is read and dropped; a body cut short closes without an answer.
  if (content_length && *content_length > bytes.size() - position) return std::nullopt;
  return request;
}

bool SameRequest(const HttpRequest& a, const HttpRequest& b) {
  return a.method == b.method && a.target == b.target && a.path == b.path && a.query == b.query &&
         a.version == b.version && a.headers == b.headers;
}

}  // namespace
}  // namespace quellorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellorn::fuzz::Check;
  int ends[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
  quellorn::Fd client(ends[0]);
  quellorn::Fd server(ends[1]);

  // The whole input goes in before the read starts; what the socket's buffer cannot take is cut
  // off, and the model sees exactly the bytes that were sent.
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(client.Get(), data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(client.Get(), SHUT_WR);

  std::optional<quellorn::http::HttpRequest> read =
      quellorn::http::ReadRequest(server.Get(), std::chrono::seconds(10));
  std::optional<quellorn::http::HttpRequest> expected =
      quellorn::fuzz::ReferenceRead(std::string_view(reinterpret_cast<const char*>(data), sent));
  Check(read.has_value() == expected.has_value(), "ReadRequest takes or refuses as the model does");
  if (read)
    Check(quellorn::fuzz::SameRequest(*read, *expected), "every field as the model reads it");
  return 0;
}
