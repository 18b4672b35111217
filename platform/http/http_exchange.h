#pragma once

// One HTTP exchange on a connected socket: reading the request and writing the answer. The
// connection carries exactly one request. The head is parsed from bytes by ParseRequestHead;
// ReadRequest reads the socket, with its deadlines, and feeds it. Stateless free functions; each
// call touches only the socket and the objects it is given, so different connections may use
// them at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quellorn::http {

// What the front end read. The request handler looks at `query` alone. A body, when the request
// has one, has been read and dropped: nothing uses it, and keeping it would let one client take
// as much memory as it cares to send.
struct HttpRequest {
  std::string method;   // as received (compared without regard to case)
  std::string target;   // everything between the first and the last blank of the request line
  std::string path;     // target before the first "?"
  std::string query;    // target after the first "?", exactly as received ("" if none)
  std::string version;  // after the last blank
  std::vector<std::pair<std::string, std::string>> headers;  // name, value; in arrival order
  std::string peer;  // the client's address and port, "192.0.2.7:51234"; "" when unknown
};

// What a handler answers. The conversion port leaves everything but the body as it is.
struct HttpResponse {
  std::string body;
  int status = 200;          // 200, 404, 405 or 500 get their reason phrase; any other "Unknown"
  std::string content_type;  // "" for text/html
};

// The standard reason phrase of the statuses the servers answer with.
std::string_view ReasonPhrase(int status);

// Longest request or header line accepted, its CR LF not counted. It also bounds what is held
// in memory while a line is still arriving.
inline constexpr std::size_t kMaxLineLength = 16384;

// Most that a request's head may come to in all: the bytes of its lines as sent, and for each
// header kept the record that holds it. Far above any real client's head (a few kilobytes); it
// bounds the memory a head takes and the time a client may spend sending one.
inline constexpr std::size_t kMaxHeadSize = std::size_t{1} << 20;

// What a kept header adds in memory besides the bytes of its line, counted against kMaxHeadSize:
// without it a head of very many short lines would take far more memory than it has bytes.
inline constexpr std::size_t kHeaderRecordCost = sizeof(std::pair<std::string, std::string>);

// Why a head is refused; the connection is then closed without an answer.
enum class HeadRefusal {
  kIncomplete,            // no blank line yet ends the head (or no line at all)
  kLineTooLong,           // a line longer than kMaxLineLength
  kHeadTooLarge,          // past kMaxHeadSize, its header records counted
  kNoBlankInRequestLine,  // the request line has no blank
  kMethodNotServed,       // not GET, POST or HEAD
  kAuthorizationScheme,   // an Authorization header names a scheme other than Basic
  kContentLengthNotANumber,
};

// Why a connection was closed without an answer, for the operator's counts; kNone when the client
// itself left or its connection failed.
enum class RequestRefusal {
  kNone,
  kHeadDeadline,  // the head did not come whole in time, or the client fell silent in it
  kBodyDeadline,  // the body came too slowly
  kLineTooLong,
  kHeadTooLarge,
  kBadRequestLine,
  kMethodNotServed,
  kAuthorizationScheme,
  kContentLength,
};
inline constexpr std::size_t kRequestRefusals =
    static_cast<std::size_t>(RequestRefusal::kContentLength) + 1;

// A short name for counting: "head_deadline", "method_not_served", ...
const char* RequestRefusalName(RequestRefusal refusal);

// How the body that follows a head ends.
enum class BodyEnd { kNoBody, kAfterContentLength, kWhenTheClientStopsSending };

struct RequestHead {
  HttpRequest request;
  BodyEnd body_end = BodyEnd::kNoBody;
  std::uint64_t content_length = 0;  // for kAfterContentLength
  std::size_t size = 0;              // bytes of `head` it took, its blank line included
};

// Parses a request head from its bytes: lines that end in LF or CR LF, through the first empty
// line; what follows it is not looked at. The request, or the first reason found to refuse it,
// line by line in order (a refused request line is found before the head has ended).
std::variant<RequestHead, HeadRefusal> ParseRequestHead(std::string_view head);

// Reads one request from `socket`, and its body, which is discarded as it arrives. Empty when
// the connection is to be closed without an answer: the client left or failed mid-request, sent
// nothing for `silence_limit` (positive) while the request was being read, took longer than that
// for its whole head, sent its body slower than 1 KiB a second after that long, a line is too long,
// the head is larger than kMaxHeadSize, the request line has no blank, the method is not GET,
// POST or HEAD, an Authorization header names a scheme other than Basic, or a Content-Length is
// not a decimal number.
// `why`, when given, says why a request was refused, or kNone when the client left or failed.
std::optional<HttpRequest> ReadRequest(int socket, std::chrono::milliseconds silence_limit,
                                       RequestRefusal* why = nullptr);

// Whether an answer carries its body: a HEAD request's answer has the same head without it.
enum class ResponseBody { kSent, kLeftOut };

// The bytes of a complete answer: status line, the fixed headers and, under kSent, the body. The
// Content-Length line is left out for an empty body and kept under kLeftOut. An empty
// `content_type` is text/html.
std::string FormatResponse(int status, std::string_view reason, std::string_view body,
                           ResponseBody response_body, std::string_view content_type = {});

// Writes every byte, never raising SIGPIPE. False when the peer is gone.
bool SendAll(int socket, std::string_view bytes);

}  // namespace quellorn::http
