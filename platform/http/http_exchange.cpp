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

  // Whether the last failed receive failed for want of data within its deadline.
  bool TimedOut() const { return timed_out_; }

  // From now on the body's rate sets the deadline.
  void StartBody() {
    body_start_ = Clock::now();
    body_bytes_ = 0;
    in_body_ = true;
  }

  // Appends the next line to `head` as it was sent, its line end included.
  LineResult ReadLine(std::string& head) {
    for (;;) {
      std::size_t lf = buffer_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::size_t end = lf;
        if (end > 0 && buffer_[end - 1] == '\r') --end;
        if (end > kMaxLineLength) return LineResult::kTooLong;
        head.append(buffer_, 0, lf + 1);
        buffer_.erase(0, lf + 1);
        scanned_ = 0;
        return LineResult::kLine;
      }
      scanned_ = buffer_.size();
      // One byte of slack for a CR that may still be followed by the LF.
      if (buffer_.size() > kMaxLineLength + 1) return LineResult::kTooLong;
      if (!Fill()) return LineResult::kClosed;
    }
  }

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
    if (left.count() <= 0) {
      timed_out_ = true;
      return -1;
    }
    if (const int error = WaitUntilReady(socket_, POLLIN, std::min(left, limit_)); error != 0) {
      timed_out_ = error == ETIMEDOUT;
      return -1;
    }
    for (;;) {
      ssize_t got = ::recv(socket_, into, most, 0);
      if (got > 0) body_bytes_ += static_cast<std::uint64_t>(got);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
      if (got >= 0 || errno != EINTR) return got;
    }
  }

  int socket_;
  const std::chrono::milliseconds limit_;
  bool timed_out_ = false;
  Clock::time_point deadline_;
  bool in_body_ = false;
  Clock::time_point body_start_;
  std::uint64_t body_bytes_ = 0;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no LF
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
bool ParseRequestLine(std::string_view line, HttpRequest& request) {
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  std::size_t last = line.rfind(' ');
  request.method = line.substr(0, first);
  request.version = line.substr(last + 1);
  request.target = first == last ? std::string_view() : line.substr(first + 1, last - first - 1);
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

// The head's lines one at a time, each without its line end.
class HeadLines {
 public:
  explicit HeadLines(std::string_view head) : head_(head) {}

  // False when no line feed ends the next line.
  bool Next(std::string_view& line) {
    std::size_t lf = head_.find('\n', taken_);
    if (lf == std::string_view::npos) return false;
    line = head_.substr(taken_, lf - taken_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    taken_ = lf + 1;
    return true;
  }

  // Bytes of the lines taken so far, their line ends included.
  std::size_t Taken() const { return taken_; }

 private:
  std::string_view head_;
  std::size_t taken_ = 0;
};

// One header line into `head`; a refusal, or nothing when the line passes.
std::optional<HeadRefusal> TakeHeader(std::string_view line, RequestHead& head) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;  // not a header; nothing to take
  std::string_view name = StripBlanks(line.substr(0, colon));
  std::string_view value = StripBlanks(line.substr(colon + 1));
  if (EqualsIgnoringAsciiCase(name, "Authorization") && !IsAcceptedAuthorization(value)) {
    return HeadRefusal::kAuthorizationScheme;
  }
  if (EqualsIgnoringAsciiCase(name, "Content-Length") &&
      head.body_end != BodyEnd::kAfterContentLength) {
    std::optional<std::uint64_t> length = ParseContentLength(value);
    if (!length) return HeadRefusal::kContentLengthNotANumber;
    head.body_end = BodyEnd::kAfterContentLength;
    head.content_length = *length;
  }
  head.request.headers.emplace_back(name, value);
  return std::nullopt;
}

}  // namespace

std::variant<RequestHead, HeadRefusal> ParseRequestHead(std::string_view bytes) {
  HeadLines lines(bytes);
  RequestHead head;
  std::string_view line;
  if (!lines.Next(line)) return HeadRefusal::kIncomplete;
  if (line.size() > kMaxLineLength) return HeadRefusal::kLineTooLong;
  if (!ParseRequestLine(line, head.request)) return HeadRefusal::kNoBlankInRequestLine;
  // Refused before the headers, so that an unknown method costs the reader nothing further.
  if (!IsServedMethod(head.request.method)) return HeadRefusal::kMethodNotServed;
  for (;;) {
    if (!lines.Next(line)) return HeadRefusal::kIncomplete;
    if (line.size() > kMaxLineLength) return HeadRefusal::kLineTooLong;
    if (lines.Taken() + head.request.headers.size() * kHeaderRecordCost > kMaxHeadSize) {
      return HeadRefusal::kHeadTooLarge;
    }
    if (line.empty()) break;
    if (std::optional<HeadRefusal> refusal = TakeHeader(line, head)) return *refusal;
  }
  if (head.body_end == BodyEnd::kNoBody && EqualsIgnoringAsciiCase(head.request.method, "POST")) {
    head.body_end = BodyEnd::kWhenTheClientStopsSending;
  }
  head.size = lines.Taken();
  return head;
}

namespace {

RequestRefusal RefusalOf(HeadRefusal refusal) {
  switch (refusal) {
    case HeadRefusal::kLineTooLong:
      return RequestRefusal::kLineTooLong;
    case HeadRefusal::kHeadTooLarge:
      return RequestRefusal::kHeadTooLarge;
    case HeadRefusal::kNoBlankInRequestLine:
      return RequestRefusal::kBadRequestLine;
    case HeadRefusal::kMethodNotServed:
      return RequestRefusal::kMethodNotServed;
    case HeadRefusal::kAuthorizationScheme:
      return RequestRefusal::kAuthorizationScheme;
    case HeadRefusal::kContentLengthNotANumber:
      return RequestRefusal::kContentLength;
    case HeadRefusal::kIncomplete:
      break;
  }
  return RequestRefusal::kNone;
}

// Why a read of the head or body stopped short: the client left, or its deadline passed.
RequestRefusal Stopped(const SocketReader& reader, RequestRefusal on_deadline) {
  return reader.TimedOut() ? on_deadline : RequestRefusal::kNone;
}

// Reads the head's lines from the socket until the blank line that ends it, in which case
// ParseRequestHead has the last word. Stops early when the request line is refused, a line is
// too long or the head has grown past the bound that ParseRequestHead would refuse anyway;
// `why` then says which.
std::optional<std::string> ReadHead(SocketReader& reader, RequestRefusal& why) {
  std::string head;
  auto read_line = [&] {
    switch (reader.ReadLine(head)) {
      case SocketReader::LineResult::kLine:
        return true;
      case SocketReader::LineResult::kTooLong:
        why = RequestRefusal::kLineTooLong;
        return false;
      case SocketReader::LineResult::kClosed:
        why = Stopped(reader, RequestRefusal::kHeadDeadline);
        return false;
    }
    return false;
  };
  if (!read_line()) return std::nullopt;
  // One line is never a whole head: anything but kIncomplete refuses it.
  auto parsed = ParseRequestHead(head);
  const HeadRefusal* refusal = std::get_if<HeadRefusal>(&parsed);
  if (!refusal || *refusal != HeadRefusal::kIncomplete) {
    if (refusal) why = RefusalOf(*refusal);
    return std::nullopt;
  }
  for (;;) {
    const std::size_t line_start = head.size();
    if (!read_line()) return std::nullopt;
    if (head.size() > kMaxHeadSize) {
      why = RequestRefusal::kHeadTooLarge;
      return std::nullopt;
    }
    std::string_view line = std::string_view(head).substr(line_start);
    if (line == "\n" || line == "\r\n") return head;
  }
}

}  // namespace

const char* RequestRefusalName(RequestRefusal refusal) {
  switch (refusal) {
    case RequestRefusal::kNone:
      return "none";
    case RequestRefusal::kHeadDeadline:
      return "head_deadline";
    case RequestRefusal::kBodyDeadline:
      return "body_deadline";
    case RequestRefusal::kLineTooLong:
      return "line_too_long";
    case RequestRefusal::kHeadTooLarge:
      return "head_too_large";
    case RequestRefusal::kBadRequestLine:
      return "bad_request_line";
    case RequestRefusal::kMethodNotServed:
      return "method_not_served";
    case RequestRefusal::kAuthorizationScheme:
      return "authorization_scheme";
    case RequestRefusal::kContentLength:
      return "content_length";
  }
  return "unknown";
}

std::optional<HttpRequest> ReadRequest(int socket, std::chrono::milliseconds silence_limit,
                                       RequestRefusal* why) {
  RequestRefusal ignored = RequestRefusal::kNone;
  RequestRefusal& refusal = why != nullptr ? *why : ignored;
  refusal = RequestRefusal::kNone;
  if (!LimitSilence(socket, silence_limit)) return std::nullopt;
  SocketReader reader(socket, silence_limit);
  std::optional<std::string> bytes = ReadHead(reader, refusal);
  if (!bytes) return std::nullopt;
  auto parsed = ParseRequestHead(*bytes);
  RequestHead* head = std::get_if<RequestHead>(&parsed);
  if (!head) {
    refusal = RefusalOf(std::get<HeadRefusal>(parsed));
    return std::nullopt;
  }

  // The body is read, since a client counts on that before it reads the answer, and dropped.
  reader.StartBody();
  switch (head->body_end) {
    case BodyEnd::kNoBody:
      break;
    case BodyEnd::kAfterContentLength:
      if (!reader.Discard(head->content_length)) {
        refusal = Stopped(reader, RequestRefusal::kBodyDeadline);
        return std::nullopt;
      }
      break;
    case BodyEnd::kWhenTheClientStopsSending:
      if (!reader.DiscardToEnd()) {
        refusal = Stopped(reader, RequestRefusal::kBodyDeadline);
        return std::nullopt;
      }
      break;
  }
  return std::move(head->request);
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

std::string FormatResponse(int status, std::string_view reason, std::string_view body,
                           ResponseBody response_body, std::string_view content_type) {
  const bool sent = response_body == ResponseBody::kSent;
  std::string out;
  out.reserve(160 + content_type.size() + (sent ? body.size() : 0));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\nConnection: close\r\nContent-Type: ";
  out += content_type.empty() ? std::string_view("text/html") : content_type;
  out += "\r\n";
  if (!body.empty()) {
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
  }
  out += "Server: QuellornHTTP/" QUELLORN_VERSION "\r\n\r\n";
  if (sent) out += body;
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
