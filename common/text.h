#pragma once

// Conversions between the system's 8-bit text (UTF-8, bytes kept as received) and the UTF-16
// text of the engine's interface. Lossless for bytes: a byte that is not part of valid UTF-8
// becomes the lone surrogate U+DC80 + (byte - 0x80) and turns back into that byte, so any path
// a client names reaches the file system unchanged. Safe to use from several threads.

#include <string>
#include <string_view>

namespace quellorn {

// UTF-16 surrogates: a high one (U+D800..U+DBFF) followed by a low one (U+DC00..U+DFFF) stands for
// one code point past U+FFFF.
constexpr bool IsSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
constexpr bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr char32_t CombineSurrogates(char16_t high, char16_t low) {
  return 0x10000 + ((char32_t{high} - 0xD800) << 10) + (char32_t{low} - 0xDC00);
}
constexpr char16_t HighSurrogateOf(char32_t code_point) {
  return static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10));
}
constexpr char16_t LowSurrogateOf(char32_t code_point) {
  return static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
}

// The longest text file the server reads, in bytes: some twelve days of speech.
inline constexpr std::size_t kLongestText = std::size_t{16} << 20;
// The longest text the engine speaks, in UTF-16 units: the longest file's text once its lines are
// joined, each followed by CR LF. A file's text has no more UTF-16 units than the file has bytes,
// and the join adds at most one more for each (the CR before a lone LF), or two after a last
// line without an end; a file within its limit is never refused for what the join adds. A
// worker's messages are sized to carry such a text whole.
inline constexpr std::size_t kLongestSpokenText = 2 * kLongestText + 2;

std::u16string ToUtf16(std::string_view text);

// Decodes one UTF-8 sequence at the start of `text`, which is not empty: its length and code
// point, or length 0 when the bytes are not a valid, shortest-form, non-surrogate sequence.
std::size_t DecodeUtf8Sequence(std::string_view text, char32_t& code_point);

// Whether every byte of `text` belongs to a valid, shortest-form UTF-8 sequence.
bool IsValidUtf8(std::string_view text);

// A lone surrogate outside U+DC80..U+DCFF has no byte form and becomes U+FFFD.
std::string FromUtf16(std::u16string_view text);

// Where positions of a UTF-16 text fall in its UTF-8 form (FromUtf16's), in bytes. Walks from
// the position asked for last, so positions asked for about in the order they stand cost little.
class Utf8Offsets {
 public:
  explicit Utf8Offsets(std::u16string_view text) : text_(text) {}
  // `position` past the text's end counts as its end.
  std::size_t At(std::size_t position);

 private:
  // The bytes that the unit at `index` becomes: a surrogate pair's four all on its first half.
  std::size_t BytesOf(std::size_t index) const;
  std::u16string_view text_;
  std::size_t position_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace quellorn
