/*
 * Checks ParseRequestHead through two tables, one of texts it must refuse and one of heads it must
 * accept. The parser returns a variant, so each case first checks which alternative it holds and
 * then reads the refusal reason or the parsed fields. Long inputs are built from the parser's own
 * limits, so that they sit exactly at a boundary or just beyond it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/http/http_exchange.h"

namespace quellorn::http {
namespace {

// The result is the request line, `count` copies of `line` and the blank line, with CRLF after
// each: for "GET / HTTP/1.1" and two "a:" lines that is 16 + 2 * 4 + 2 = 26 bytes.
std::string Lines(const std::string& request_line, const std::string& line, std::size_t count) {
  std::string head = request_line + "\r\n";
  for (std::size_t i = 0; i < count; ++i) head += line + "\r\n";
  return head + "\r\n";
}

// The order of the checks matters: a PUT is refused by its method even though its head is still
// incomplete. The last number in the table is 2^64, one more than 64 bits can hold.
TEST(ParseRequestHead, RefusesWithTheFirstReasonFound) {
  const std::string longest_line(kMaxLineLength, 'h');
  // Lines of 916 bytes each: the head passes 1 MiB at its 1145th.
  const std::string pad = "X-Pad: " + std::string(907, 'p');
  const struct {
    const char* name;
    std::string head;
    HeadRefusal reason;
  } cases[] = {
      {"nothing", "", HeadRefusal::kIncomplete},
      {"no line end", "GET / HTTP/1.1", HeadRefusal::kIncomplete},
      {"no blank line", "GET / HTTP/1.1\r\nHost: x\r\n", HeadRefusal::kIncomplete},
      {"request line without blank", "GET\r\n\r\n", HeadRefusal::kNoBlankInRequestLine},
      {"PUT, before its head has ended", "PUT / HTTP/1.1\r\n", HeadRefusal::kMethodNotServed},
      {"request line too long", "GET /" + longest_line + " HTTP/1.1\r\n\r\n",
       HeadRefusal::kLineTooLong},
      {"header line too long", "GET / HTTP/1.1\r\nX" + longest_line + "\r\n\r\n",
       HeadRefusal::kLineTooLong},
      {"head past 1 MiB", Lines("GET / HTTP/1.1", pad, 1145), HeadRefusal::kHeadTooLarge},
      {"records past 1 MiB", Lines("GET / HTTP/1.1", "a:", kMaxHeadSize / kHeaderRecordCost),
       HeadRefusal::kHeadTooLarge},
      {"Authorization Bearer", "GET / HTTP/1.1\r\nAuthorization: Bearer x\r\n\r\n",
       HeadRefusal::kAuthorizationScheme},
      {"Content-Length 1x", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       HeadRefusal::kContentLengthNotANumber},
      {"Content-Length past 64 bits",
       "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       HeadRefusal::kContentLengthNotANumber},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseRequestHead(c.head);
    // std::get throws on the wrong alternative, so a mismatch has to end the test here.
    ASSERT_TRUE(std::holds_alternative<HeadRefusal>(parsed));
    EXPECT_EQ(std::get<HeadRefusal>(parsed), c.reason);
  }
}

TEST(ParseRequestHead, TakesTheHeadUpToItsBlankLine) {
  // "X: " takes the three characters left out here, so that header line is exactly kMaxLineLength
  // long without its line end.
  const std::string longest_line(kMaxLineLength - 3, 'h');
  const struct {
    const char* name;
    std::string head;
    BodyEnd body_end;
    std::uint64_t content_length;
    // Bytes up to and including the blank line: "GET /?q HTTP/1.1" gives 16 + 2 + 2 = 20, and the
    // "body" after it is not counted.
    std::size_t size;
  } cases[] = {
      {"GET", "GET /?q HTTP/1.1\r\n\r\nbody", BodyEnd::kNoBody, 0, 20},
      {"LF only", "GET /?q HTTP/1.1\nX: y\n\n", BodyEnd::kNoBody, 0, 23},
      {"the longest line", "GET / HTTP/1.1\r\nX: " + longest_line + "\r\n\r\n", BodyEnd::kNoBody, 0,
       16 + kMaxLineLength + 4},
      {"the first Content-Length counts",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: x\r\n\r\n",
       BodyEnd::kAfterContentLength, 5, 57},
      {"POST to the end", "POST / HTTP/1.1\r\n\r\n", BodyEnd::kWhenTheClientStopsSending, 0, 19},
      {"sixty-three of the longest lines",
       Lines("GET / HTTP/1.1", std::string(kMaxLineLength - 2, 'p'), 63), BodyEnd::kNoBody, 0,
       16 + 63 * kMaxLineLength + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseRequestHead(c.head);
    ASSERT_TRUE(std::holds_alternative<RequestHead>(parsed));
    const RequestHead& head = std::get<RequestHead>(parsed);
    EXPECT_EQ(head.body_end, c.body_end);
    EXPECT_EQ(head.content_length, c.content_length);
    EXPECT_EQ(head.size, c.size);
  }
}

}  // namespace
}  // namespace quellorn::http
