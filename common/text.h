#pragma once

// Conversions between the system's 8-bit text (UTF-8, bytes kept as received) and the UTF-16
// text of the engine's interface. Lossless for bytes: a byte that is not part of valid UTF-8
// becomes the lone surrogate U+DC80 + (byte - 0x80) and turns back into that byte, so any path
// a client names reaches the file system unchanged. Safe to use from several threads.

#include <string>
#include <string_view>

namespace quellorn {

std::u16string ToUtf16(std::string_view text);

// Whether every byte of `text` belongs to a valid, shortest-form UTF-8 sequence.
bool IsValidUtf8(std::string_view text);

// A lone surrogate outside U+DC80..U+DCFF has no byte form and becomes U+FFFD.
std::string FromUtf16(std::u16string_view text);

}  // namespace quellorn
