// The HTTP request head against a reference model of the exchange's rules: request line, header
// lines, Content-Length and the body, and every reason to close without an answer. Two ways in:
// ParseRequestHead on the input with its repeats expanded, which reaches the bound of the whole
// head (1 MiB) and of a line; and ReadRequest from a real socket on the input as it is, which
// adds the reader's side (a head or body cut short).

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// The bytes 0xFF 0xFF, a count c, a length n and n bytes stand for those n bytes repeated
// (c + 1) * 1024 times: so a few bytes of input make a head of many lines, or a line of any
// length. Two marker bytes, so that mutations make megabyte heads only now and then and most runs
// stay fast. Cut off a little past the bound of the head, which is all the bounds need.
std::string Expand(std::string_view input) {
  constexpr std::size_t kMostBytes = http::kMaxHeadSize + 2 * http::kMaxLineLength;
  auto marker = [&](std::size_t i) {
    return i + 3 < input.size() && static_cast<unsigned char>(input[i]) == 0xFF &&
           static_cast<unsigned char>(input[i + 1]) == 0xFF;
  };
  std::string out;
  for (std::size_t i = 0; i < input.size() && out.size() < kMostBytes; ++i) {
    if (!marker(i)) {
      out += input[i];
      continue;
    }
    const std::size_t count = (static_cast<unsigned char>(input[i + 2]) + std::size_t{1}) * 1024;
    const std::string_view unit = input.substr(i + 4, static_cast<unsigned char>(input[i + 3]));
    for (std::size_t k = 0; k < count && out.size() < kMostBytes; ++k) out += unit;
    i += 3 + unit.size();
  }
  return out;
}

// What the model makes of a head.
struct ModelHead {
  enum class Outcome { kTaken, kIncomplete, kRefused } outcome = Outcome::kRefused;
  HttpRequest request;
  std::optional<std::uint64_t> content_length;
  std::size_t size = 0;  // bytes through the blank line
};

ModelHead ReferenceHead(std::string_view bytes) {
  ModelHead model;
  std::size_t position = 0;
  bool incomplete = false;
  auto next_line = [&]() -> std::optional<std::string_view> {
    std::size_t lf = bytes.find('\n', position);
    if (lf == std::string_view::npos) {
      incomplete = true;  // the client left mid-line, or has more to send
      return std::nullopt;
    }
    std::string_view line = bytes.substr(position, lf - position);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > http::kMaxLineLength) return std::nullopt;
    position = lf + 1;
    return line;
  };
  auto refuse = [&] {
    model.outcome = incomplete ? ModelHead::Outcome::kIncomplete : ModelHead::Outcome::kRefused;
    return model;
  };

  std::optional<std::string_view> line = next_line();
  if (!line) return refuse();
  std::size_t first = line->find(' ');
  if (first == std::string_view::npos) return refuse();
  std::size_t last = line->rfind(' ');
  HttpRequest& request = model.request;
  request.method = line->substr(0, first);
  request.version = line->substr(last + 1);
  if (last > first) request.target = line->substr(first + 1, last - first - 1);
  std::size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  if (!SameLetters(request.method, "GET") && !SameLetters(request.method, "POST") &&
      !SameLetters(request.method, "HEAD")) {
    return refuse();
  }

  for (;;) {
    line = next_line();
    if (!line) return refuse();
    // The head's bytes so far, and what each header kept costs, may not pass the bound.
    if (position + request.headers.size() * http::kHeaderRecordCost > http::kMaxHeadSize) {
      return refuse();
    }
    if (line->empty()) break;
    std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(line->substr(0, colon));
    std::string_view value = Trim(line->substr(colon + 1));
    if (SameLetters(name, "Authorization") &&
        !SameLetters(value.substr(0, value.find_first_of(" \t")), "Basic")) {
      return refuse();
    }
    if (SameLetters(name, "Content-Length") && !model.content_length) {
      model.content_length = ReferenceLength(value);
      if (!model.content_length) return refuse();
    }
    request.headers.emplace_back(name, value);
  }
  model.outcome = ModelHead::Outcome::kTaken;
  model.size = position;
  return model;
}

// What a client that sent `bytes` and then closed its sending side gets read.
std::optional<HttpRequest> ReferenceRead(std::string_view bytes) {
  ModelHead model = ReferenceHead(bytes);
  if (model.outcome != ModelHead::Outcome::kTaken) return std::nullopt;
  // The body is read and dropped; a body cut short closes without an answer.
  if (model.content_length && *model.content_length > bytes.size() - model.size) {
    return std::nullopt;
  }
  return model.request;
}

bool SameRequest(const HttpRequest& a, const HttpRequest& b) {
  return a.method == b.method && a.target == b.target && a.path == b.path && a.query == b.query &&
         a.version == b.version && a.headers == b.headers;
}

void CheckParsedHead(std::string_view bytes) {
  using http::BodyEnd;
  using http::HeadRefusal;
  using http::RequestHead;
  auto parsed = http::ParseRequestHead(bytes);
  ModelHead model = ReferenceHead(bytes);
  const auto* refusal = std::get_if<HeadRefusal>(&parsed);
  const auto* head = std::get_if<RequestHead>(&parsed);
  switch (model.outcome) {
    case ModelHead::Outcome::kIncomplete:
      Check(refusal && *refusal == HeadRefusal::kIncomplete, "an unfinished head is incomplete");
      return;
    case ModelHead::Outcome::kRefused:
      Check(refusal && *refusal != HeadRefusal::kIncomplete, "refused as the model refuses");
      return;
    case ModelHead::Outcome::kTaken:
      break;
  }
  Check(head != nullptr, "taken as the model takes it");
  Check(SameRequest(head->request, model.request), "every field as the model reads it");
  Check(head->size == model.size, "the head ends at its blank line");
  if (model.content_length) {
    Check(head->body_end == BodyEnd::kAfterContentLength &&
              head->content_length == *model.content_length,
          "the body is as long as its first Content-Length");
  } else {
    const bool post = SameLetters(model.request.method, "POST");
    Check(head->body_end == (post ? BodyEnd::kWhenTheClientStopsSending : BodyEnd::kNoBody),
          "a POST without length reads to the end, anything else has no body");
  }
}

}  // namespace
}  // namespace quellorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellorn::fuzz::Check;
  quellorn::fuzz::CheckParsedHead(
      quellorn::fuzz::Expand(std::string_view(reinterpret_cast<const char*>(data), size)));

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
