#include "server/text_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>

#include "common/duration_text.h"
#include "common/error_text.h"
#include "common/errors.h"
#include "common/fd.h"
#include "common/file_io.h"
#include "common/lines.h"
#include "common/text.h"

namespace quellorn {
namespace {

// The text file, open for as long as it is read. It is opened without blocking and, when it is
// no regular file (a FIFO, a terminal), waited for at most `wait_limit` at a time, so that a
// FIFO without a writer or a device that never answers cannot hold the request.
class TextFile {
 public:
  TextFile(const std::string& path, std::chrono::milliseconds wait_limit)
      : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
        wait_limit_(wait_limit) {
    if (!fd_) Fail(path);
    struct stat info {};
    if (fstat(fd_.Get(), &info) != 0) Fail(path);
    waits_ = !S_ISREG(info.st_mode);
    size_ = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
    if (!waits_) RefuseOtherWriters(path);
  }

  // A regular file's size is known: its text is read into a string of that size at once, with
  // no copies as it grows. The first kEncodingSniffBytes are read whole, NUL bytes and all, to
  // tell UTF-16 (which is read to its end) from 8-bit text (which ends at its first NUL).
  TextFileBytes ReadText(const std::string& path, std::size_t size_limit) const {
    TextFileBytes file;
    std::string& content = file.bytes;
    if (!waits_) content.reserve(std::min(size_, size_limit));
    std::array<char, 65536> buffer;
    std::optional<TextEncoding> sniffed;
    for (;;) {
      const std::size_t n = ReadSome(path, buffer);
      if (n == 0) break;
      std::string_view chunk(buffer.data(), n);
      std::size_t nul = std::string_view::npos;
      if (sniffed == TextEncoding::kUtf8) {
        nul = chunk.find('\0');
        if (nul != std::string_view::npos) chunk = chunk.substr(0, nul);
      }
      if (chunk.size() > size_limit - content.size()) {
        throw Exception("Cannot read " + path + ": the text is longer than " +
                        std::to_string(size_limit >> 20) + " MiB");
      }
      content.append(chunk);
      if (nul != std::string_view::npos) break;
      if (!sniffed && content.size() >= kEncodingSniffBytes) {
        sniffed = Utf16EncodingOf(content);
        if (sniffed == TextEncoding::kUtf8 && content.find('\0') != std::string::npos) break;
      }
    }
    // The encoding is told here, once: UTF-16 by the file's head, else UTF-8 when all of the
    // 8-bit text is valid UTF-8.
    file.encoding = sniffed.value_or(Utf16EncodingOf(content));
    if (file.encoding == TextEncoding::kUtf8) {
      content.resize(std::min(content.size(), content.find('\0')));
      file.mark_bytes = ByteOrderMarkLength(content, file.encoding);
      if (!IsValidUtf8(std::string_view(content).substr(file.mark_bytes))) {
        file.encoding = TextEncoding::kWindows1252;
      }
    } else {
      file.mark_bytes = ByteOrderMarkLength(content, file.encoding);
    }
    return file;
  }

 private:
  [[noreturn]] static void Fail(const std::string& path, int error_number = errno) {
    throw Exception("Cannot read " + path + ": " + ErrorText(error_number));
  }

  // What the next read gives; 0 at the end. A FIFO or a device gets `wait_limit_` from its last
  // data, so that one that reports data and then has none cannot hold the request either.
  std::size_t ReadSome(const std::string& path, std::span<char> into) const {
    if (waits_) {
      std::size_t got = 0;
      const int error = ReadSomeWithin(fd_.Get(), into, wait_limit_, got);
      if (error == ETIMEDOUT) {
        throw Exception("Cannot read " + path + ": no text came for " + DurationText(wait_limit_));
      }
      if (error != 0) Fail(path, error);
      return got;
    }
    for (;;) {
      ssize_t n = read(fd_.Get(), into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) Fail(path);
    }
  }

  // A read lease is refused while another program has the file open for writing, and while we
  // hold it, a writer's open waits until we are done. Its break notice is SIGURG, which is
  // ignored by default, instead of SIGIO, which would end the process. Where leases are not to
  // be had (another user's file without CAP_LEASE, a file system without them) the file is read
  // as it is.
  void RefuseOtherWriters(const std::string& path) const {
    if (fcntl(fd_.Get(), F_SETSIG, SIGURG) != 0) return;
    if (fcntl(fd_.Get(), F_SETLEASE, F_RDLCK) == 0) return;
    if (errno == EAGAIN) {
      throw Exception("Cannot read " + path + ": the file is open for writing by another program");
    }
  }

  Fd fd_;
  std::chrono::milliseconds wait_limit_;
  bool waits_ = false;
  std::size_t size_ = 0;
};

}  // namespace

TextFileBytes ReadTextFile(const std::string& path, std::chrono::milliseconds wait_limit,
                           std::size_t size_limit) {
  return TextFile(path, wait_limit).ReadText(path, size_limit);
}

std::optional<std::size_t> RegularTextFileSize(const std::string& path, std::size_t size_limit) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > size_limit) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(info.st_size);
}

std::string DecodedText(const TextFileBytes& file) { return DecodeAs(file.Text(), file.encoding); }

std::string JoinedText(const TextFileBytes& file) {
  if (file.encoding == TextEncoding::kUtf8) return JoinTextLines(file.Text());
  return JoinTextLines(DecodedText(file));
}

std::string JoinTextLines(std::string_view text) {
  std::size_t size = 0;
  ForEachLineSpan(text, [&](const LineSpan& line) { size += line.text_end - line.begin + 2; });
  std::string joined;
  joined.reserve(size);
  ForEachLineSpan(text, [&](const LineSpan& line) {
    joined.append(text.substr(line.begin, line.text_end - line.begin));
    joined += "\r\n";
  });
  return joined;
}

std::string LoadText(const std::string& path, std::chrono::milliseconds wait_limit,
                     std::size_t size_limit) {
  return DecodedText(ReadTextFile(path, wait_limit, size_limit));
}

}  // namespace quellorn
