#include "platform/http/http_exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "common/ascii.h"
#include "common/file_io.h"
#include "common/strip.h"

namespace quellorn::http {
namespace {

constexpr std::size_t kReceiveChunk = 16384;
// What a kept header adds in memory besides the bytes of its line, counted against kMaxHeadSize:
// without it a head of very many short lines would take far more memory than it has bytes.
constexpr std::size_t kHeaderRecordCost = sizeof(std::pair<std::string, std::string>);

// A body may arrive no slower than this on average, after a grace of the silence limit: a client
// that trickles a byte now and then may not hold a connection thread for ever.
constexpr std::uint64_t kLeastBodyBytesPerSecond = 1024;

using Clock = std::chrono::steady_clock;

// Buffered reading from the socket. Holds at most one line plus one receive chunk, so a client
// that never sends a line feed cannot make it grow; what follows the head is dropped as it comes.
// Every receive has a deadline: the head's whole, then the body's rate.
class SocketReader {
 public:
  enum class LineResult { kLine, kTooLong, kClosed };

  // The head must have arrived `limit` after now.
  SocketReader(int socket, std::chrono::milliseconds limit)
      : socket_(socket), limit_(limit), deadline_(Clock::now() + limit) {}

  // From now on the body's rate sets the deadline.
  void StartBody() {
    body_start_ = Clock::now();
    body_bytes_ = 0;
    in_body_ = true;
  }

  LineResult ReadLine(std::string& line) {
    for (;;) {
      std::size_t lf = buffer_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::size_t end = lf;
        if (end > 0 && buffer_[end - 1] == '\r') --end;
        if (end > kMaxLineLength) return LineResult::kTooLong;
        line.assign(buffer_, 0, end);
        buffer_.erase(0, lf + 1);
        scanned_ = 0;
        line_bytes_ += lf + 1;
        return LineResult::kLine;
      }
      scanned_ = buffer_.size();
      // One byte of slack for a CR that may still be followed by the LF.
      if (buffer_.size() > kMaxLineLength + 1) return LineResult::kTooLong;
      if (!Fill()) return LineResult::kClosed;
    }
  }

  // The bytes of every line read so far, line ends included.
  std::size_t LineBytes() const { return line_bytes_; }

  // Reads exactly `count` bytes and drops them; false when the connection ends first.
  bool Discard(std::uint64_t count) {
    const std::size_t buffered =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer_.size()));
    buffer_.erase(0, buffered);
    count -= buffered;
    char chunk[kReceiveChunk];
    while (count > 0) {
      ssize_t got =
          Receive(chunk, static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof chunk)));
      if (got <= 0) return false;
      count -= static_cast<std::uint64_t>(got);
    }
    return true;
  }

  // Reads and drops everything up to the client's end of sending; false on a failed connection.
  bool DiscardToEnd() {
    buffer_.clear();
    char chunk[kReceiveChunk];
    for (;;) {
      ssize_t got = Receive(chunk, sizeof chunk);
      if (got <= 0) return got == 0;
    }
  }

 private:
  // False at the end of the stream or on an error, a receive time-out included.
  bool Fill() {
    char chunk[kReceiveChunk];
    ssize_t got = Receive(chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  ssize_t Receive(char* into, std::size_t most) {
    if (in_body_) {
      // The grace, and a second for every kLeastBodyBytesPerSecond received.
      deadline_ = body_start_ + limit_ +
                  std::chrono::milliseconds(body_bytes_ * 1000 / kLeastBodyBytesPerSecond);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0 || WaitUntilReady(socket_, POLLIN, std::min(left, limit_)) != 0) {
      return -1;
    }
    for (;;) {
      ssize_t got = ::recv(socket_, into, most, 0);
      if (got > 0) body_bytes_ += static_cast<std::uint64_t>(got);
      if (got >= 0 || errno != EINTR) return got;
    }
  }

  int socket_;
  const std::chrono::milliseconds limit_;
  Clock::time_point deadline_;
  bool in_body_ = false;
  Clock::time_point body_start_;
  std::uint64_t body_bytes_ = 0;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no LF
  std::size_t line_bytes_ = 0;
};

// A receive that waits longer than `limit` for its first byte fails with EAGAIN.
bool LimitSilence(int socket, std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(seconds.count());
  timeout.tv_usec = static_cast<suseconds_t>(std::chrono::microseconds(limit - seconds).count());
  return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

// Splits the request line at its first and its last blank; false when it has none.
bool ParseRequestLine(const std::string& line, HttpRequest& request) {
  std::size_t first = line.find(' ');
  if (first == std::string::npos) return false;
  std::size_t last = line.rfind(' ');
  request.method = line.substr(0, first);
  request.version = line.substr(last + 1);
  request.target = first == last ? std::string() : line.substr(first + 1, last - first - 1);
  std::size_t question = request.target.find('?');
  if (question == std::string::npos) {
    request.path = request.target;
  } else {
    request.path = request.target.substr(0, question);
    request.query = request.target.substr(question + 1);
  }
  return true;
}

bool IsServedMethod(std::string_view method) {
  return EqualsIgnoringAsciiCase(method, "GET") || EqualsIgnoringAsciiCase(method, "POST") ||
         EqualsIgnoringAsciiCase(method, "HEAD");
}

bool IsAcceptedAuthorization(std::string_view value) {
  std::size_t blank = value.find_first_of(" \t");
  return EqualsIgnoringAsciiCase(value.substr(0, blank), "Basic");
}

std::optional<std::uint64_t> ParseContentLength(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

}  // namespace

std::optional<HttpRequest> ReadRequest(int socket, std::chrono::milliseconds silence_limit) {
  if (!LimitSilence(socket, silence_limit)) return std::nullopt;
  SocketReader reader(socket, silence_limit);
  HttpRequest request;
  std::string line;
  auto head_fits = [&] {
    return reader.LineBytes() + request.headers.size() * kHeaderRecordCost <= kMaxHeadSize;
  };

  if (reader.ReadLine(line) != SocketReader::LineResult::kLine) return std::nullopt;
  if (!ParseRequestLine(line, request)) return std::nullopt;
  // Refused before the headers are read, so an unknown method costs nothing further.
  if (!IsServedMethod(request.method)) return std::nullopt;

  std::optional<std::uint64_t> content_length;
  for (;;) {
    if (reader.ReadLine(line) != SocketReader::LineResult::kLine || !head_fits()) {
      return std::nullopt;
    }
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // not a header; nothing to take from it
    std::string name(StripBlanks(std::string_view(line).substr(0, colon)));
    std::string value(StripBlanks(std::string_view(line).substr(colon + 1)));
    if (EqualsIgnoringAsciiCase(name, "Authorization") && !IsAcceptedAuthorization(value)) {
      return std::nullopt;
    }
    if (EqualsIgnoringAsciiCase(name, "Content-Length") && !content_length) {
      content_length = ParseContentLength(value);
      if (!content_length) return std::nullopt;
    }
    request.headers.emplace_back(std::move(name), std::move(value));
  }

  // The body is read, since a client counts on that before it reads the answer, and dropped.
  reader.StartBody();
  if (content_length) {
    if (!reader.Discard(*content_length)) return std::nullopt;
  } else if (EqualsIgnoringAsciiCase(request.method, "POST")) {
    if (!reader.DiscardToEnd()) return std::nullopt;
  }
  return request;
}

std::string FormatResponse(int status, std::string_view reason, std::string_view body,
                           bool head_only) {
  std::string out;
  out.reserve(160 + (head_only ? 0 : body.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\nConnection: close\r\nContent-Type: text/html\r\n";
  if (!body.empty()) {
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
  }
  out += "Server: QuellornHTTP/" QUELLORN_VERSION "\r\n\r\n";
  if (!head_only) out += body;
  return out;
}

bool SendAll(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace quellorn::http
