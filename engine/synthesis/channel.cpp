#include "engine/synthesis/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "common/error_text.h"
#include "common/text.h"

namespace quellorn::engine {
namespace {

// Room for the longest text whole, as UTF-16, and the rest of its message (a document is read in
// one piece); far beyond any other message (a 20-minute text's piece is a few hundred kB).
// Guards against allocating whatever a corrupted length says.
constexpr std::uint32_t kMaxPayload = 2 * kLongestSpokenText + (1u << 20);

// How a message's type and size go over the socket.
struct WireHeader {
  std::uint32_t type;
  std::uint32_t size;
};

}  // namespace

void Channel::Queue(MessageType type, std::string_view payload) {
  Queue(type, payload.data(), payload.size());
}

void Channel::Queue(MessageType type, const void* payload, std::size_t size) {
  WireHeader header{static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(size)};
  output_.append(reinterpret_cast<const char*>(&header), sizeof header);
  output_.append(static_cast<const char*>(payload), size);
}

void Channel::Send(MessageType type, std::string_view payload) {
  // The payload (a whole text, at times) goes from where it is: only the header joins the queue.
  WireHeader header{static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(payload.size())};
  output_.append(reinterpret_cast<const char*>(&header), sizeof header);
  SendQueuedAnd(payload);
}

void Channel::Flush() { SendQueuedAnd({}); }

void Channel::SendQueuedAnd(std::string_view payload) {
  std::array<iovec, 2> parts{iovec{output_.data(), output_.size()},
                             iovec{const_cast<char*>(payload.data()), payload.size()}};
  std::span<iovec> left(parts);
  while (!left.empty()) {
    if (left.front().iov_len == 0) {
      left = left.subspan(1);
      continue;
    }
    msghdr message{};
    message.msg_iov = left.data();
    message.msg_iovlen = left.size();
    ssize_t n = ::sendmsg(socket_.Get(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      output_.clear();
      throw ChannelError(ChannelError::Reason::kClosed,
                         "Cannot reach the speech synthesizer: " + ErrorText(error));
    }
    for (auto sent = static_cast<std::size_t>(n); sent > 0;) {
      const std::size_t taken = std::min(sent, left.front().iov_len);
      left.front().iov_base = static_cast<char*>(left.front().iov_base) + taken;
      left.front().iov_len -= taken;
      sent -= taken;
      if (left.front().iov_len == 0) left = left.subspan(1);
    }
  }
  output_.clear();
}

void Channel::ReadExactly(char* data, std::size_t size,
                          std::optional<std::chrono::milliseconds> timeout) {
  constexpr std::size_t kReadAhead = 256 << 10;
  if (!input_) input_ = std::make_unique<char[]>(kReadAhead);
  std::size_t done = 0;
  while (done < size) {
    if (input_at_ < input_end_) {
      std::size_t take = std::min(size - done, input_end_ - input_at_);
      std::memcpy(data + done, input_.get() + input_at_, take);
      input_at_ += take;
      done += take;
      continue;
    }
    // Large payloads go straight to their place; the rest through the read-ahead buffer. Only
    // a read that would block waits in poll, which is where the timeout applies.
    std::size_t want = size - done;
    bool direct = want >= kReadAhead / 4;
    char* into = direct ? data + done : input_.get();
    ssize_t n = ::recv(socket_.Get(), into, direct ? want : kReadAhead, MSG_DONTWAIT);
    if (n > 0) {
      if (direct) {
        done += static_cast<std::size_t>(n);
      } else {
        input_at_ = 0;
        input_end_ = static_cast<std::size_t>(n);
      }
      continue;
    }
    if (n == 0) throw ChannelError(ChannelError::Reason::kClosed, "closed");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw ChannelError(ChannelError::Reason::kClosed, ErrorText(errno));
    }
    pollfd pfd{socket_.Get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, timeout ? static_cast<int>(timeout->count()) : -1);
    if (ready < 0 && errno != EINTR) {
      throw ChannelError(
          ChannelError::Reason::kBroken,
          std::string("Cannot wait for the speech synthesizer: ") + ErrorText(errno));
    }
    if (ready == 0) throw ChannelError(ChannelError::Reason::kTimedOut, "timed out");
  }
}

Channel::Header Channel::ReceiveHeader(std::optional<std::chrono::milliseconds> timeout) {
  WireHeader header{};
  ReadExactly(reinterpret_cast<char*>(&header), sizeof header, timeout);
  if (header.size > kMaxPayload) {
    throw ChannelError(ChannelError::Reason::kBroken,
                       "The speech synthesizer sent a message of impossible size");
  }
  return {static_cast<MessageType>(header.type), header.size};
}

void Channel::ReceivePayload(char* into, std::size_t size,
                             std::optional<std::chrono::milliseconds> timeout) {
  ReadExactly(into, size, timeout);
}

Message Channel::Receive(std::optional<std::chrono::milliseconds> timeout) {
  Channel::Header header = ReceiveHeader(timeout);
  Message message{header.type, std::string(header.size, '\0')};
  ReceivePayload(message.payload.data(), header.size, timeout);
  return message;
}

bool Channel::PeerGoneOrChatty() const {
  if (input_at_ < input_end_) return true;
  pollfd pfd{socket_.Get(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) != 0;
}

}  // namespace quellorn::engine
