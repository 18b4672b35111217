#include "common/whole_number.h"

#include <string>

#include "common/errors.h"
#include "common/strip.h"

namespace quellorn {
namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the hexadecimal prefix at the start of `text`, 0 when there is none.
std::size_t HexPrefixLength(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) return 2;
  if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) return 1;
  return 0;
}

std::optional<std::uint32_t> ParseHexDigits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int digit = HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Magnitude of a decimal number; capped just above what any 32-bit value needs.
std::optional<std::uint64_t> ParseDecimalDigits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0x80000000u) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::int32_t> ParseWholeNumber(std::string_view text) {
  text = StripLeadingBlanks(text);

  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }

  if (std::size_t prefix = HexPrefixLength(text); prefix > 0) {
    std::optional<std::uint32_t> pattern = ParseHexDigits(text.substr(prefix));
    if (!pattern) return std::nullopt;
    // Two's-complement arithmetic in unsigned form: "-$80000000" wraps to the minimum.
    std::uint32_t bits = negative ? 0u - *pattern : *pattern;
    return static_cast<std::int32_t>(bits);
  }

  std::optional<std::uint64_t> magnitude = ParseDecimalDigits(text);
  if (!magnitude) return std::nullopt;
  if (negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude));
  if (*magnitude > 0x7FFFFFFFu) return std::nullopt;
  return static_cast<std::int32_t>(*magnitude);
}

std::int32_t StrToInt(std::string_view text) {
  if (std::optional<std::int32_t> value = ParseWholeNumber(text)) return *value;
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

std::int32_t StrToIntDef(std::string_view text, std::int32_t default_value) {
  return ParseWholeNumber(text).value_or(default_value);
}

}  // namespace quellorn
