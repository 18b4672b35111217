#pragma once

// Text to a 32-bit signed integer: leading blanks, one optional sign, then decimal digits or a
// hexadecimal prefix ("$", "x", "X", "0x", "0X") with at least one hex digit, and nothing after.
// Hexadecimal values are 32-bit two's-complement patterns, so "FFFFFFFF" in hex is -1.
// Safe to use from several threads.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quellorn {

// The value, or nothing when the text is not a whole number.
std::optional<std::int32_t> ParseWholeNumber(std::string_view text);

// The strict form: raises EConvertError "'<text>' is not a valid integer value".
std::int32_t StrToInt(std::string_view text);

// The form with a default: text that is not a whole number gives `default_value`.
std::int32_t StrToIntDef(std::string_view text, std::int32_t default_value);

}  // namespace quellorn
