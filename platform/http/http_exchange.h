#pragma once

// One HTTP exchange on a connected socket: reading the request and writing the answer. The
// connection carries exactly one request. Stateless free functions; each call touches only the
// socket and the objects it is given, so different connections may use them at once.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellorn::http {

// What the front end read. The request handler looks at `query` alone.
struct HttpRequest {
  std::string method;   // as received (compared without regard to case)
  std::string target;   // everything between the first and the last blank of the request line
  std::string path;     // target before the first "?"
  std::string query;    // target after the first "?", exactly as received ("" if none)
  std::string version;  // after the last blank
  std::vector<std::pair<std::string, std::string>> headers;  // name, value; in arrival order
  std::string body;
};

struct HttpResponse {
  std::string body;
};

// Longest request or header line accepted, its CR LF not counted. It also bounds what is held
// in memory while a line is still arriving.
inline constexpr std::size_t kMaxLineLength = 16384;

// Reads one request from `socket`. Empty when the connection is to be closed without an answer:
// the client left or failed mid-request, a line is too long, the request line has no blank, the
// method is not GET, POST or HEAD, an Authorization header names a scheme other than Basic, or a
// Content-Length is not a decimal number.
std::optional<HttpRequest> ReadRequest(int socket);

// The bytes of a complete answer: status line, the fixed headers and, unless `head_only`, the
// body. The Content-Length line is left out for an empty body and kept for HEAD.
std::string FormatResponse(int status, std::string_view reason, std::string_view body,
                           bool head_only);

// Writes every byte, never raising SIGPIPE. False when the peer is gone.
bool SendAll(int socket, std::string_view bytes);

}  // namespace quellorn::http
