#pragma once

// A request's text file, read whole: opened without blocking and, when it is no regular file (a
// FIFO, a terminal), waited for at most a limit at a time; refused past a size limit as it is
// read; its encoding told once, from its bytes (text_encoding.h); and its text as the engine is
// given it, decoded to UTF-8 with every line followed by CR LF. Safe from several threads, each
// reading a file of its own.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "common/text_encoding.h"

namespace quellorn {

// How long a text file that is no regular file (a FIFO, a terminal) may send nothing.
inline constexpr std::chrono::milliseconds kTextWaitLimit = std::chrono::minutes(1);
// The longest text file read (common/text.h): a longer file is refused as it is read rather than
// held whole first.
inline constexpr std::size_t kTextFileLimit = kLongestText;

// A text file's bytes as read: a UTF-16 file whole, 8-bit text up to its first NUL.
struct TextFileBytes {
  std::string bytes;
  TextEncoding encoding = TextEncoding::kUtf8;
  std::size_t mark_bytes = 0;  // the byte-order mark's, which the text does not include

  // The text without its mark, still in its encoding.
  std::string_view Text() const { return std::string_view(bytes).substr(mark_bytes); }
};

// Raises an Exception when the file cannot be opened or read, another program holds it open for
// writing, nothing comes from it for `wait_limit`, or it is longer than `size_limit` bytes.
TextFileBytes ReadTextFile(const std::string& path,
                           std::chrono::milliseconds wait_limit = kTextWaitLimit,
                           std::size_t size_limit = kTextFileLimit);

// The size of `path` when it is a regular file within `size_limit` bytes, as it stands before
// it is read; nothing for anything else (a FIFO or a device, whose text is known only once read;
// a file too long, which its reading refuses at once; no file at all).
std::optional<std::size_t> RegularTextFileSize(const std::string& path,
                                               std::size_t size_limit = kTextFileLimit);

// The file's text as UTF-8.
std::string DecodedText(const TextFileBytes& file);

// The file's text as the engine is given it: decoded, and its lines, cut at CR LF, CR or LF,
// joined again with each followed by CR LF. A UTF-8 file's text is copied once, as it is joined.
std::string JoinedText(const TextFileBytes& file);

// The two steps above for a text already in UTF-8. The lines are found as they are copied, so
// none is held on its own.
std::string JoinTextLines(std::string_view text);

// ReadTextFile, then DecodedText.
std::string LoadText(const std::string& path, std::chrono::milliseconds wait_limit = kTextWaitLimit,
                     std::size_t size_limit = kTextFileLimit);

}  // namespace quellorn
