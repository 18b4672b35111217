// Whole-number conversion against a reference model written from the rules alone, and printed
// values of every form read back as the value that was printed.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/whole_number.h"
#include "tests/fuzz/fuzz_check.h"

namespace quellorn::fuzz {
namespace {

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Deliberately built differently from the code under test: the digits are checked as a whole,
// their leading zeros dropped, and the width decides overflow before any arithmetic.
std::optional<std::int32_t> ReferenceParse(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  bool hex = false;
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (text.starts_with(prefix)) {
      hex = true;
      text.remove_prefix(prefix.size());
      break;
    }
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!(hex ? IsHex(c) : IsDecimal(c))) return std::nullopt;
  }
  std::size_t significant = text.find_first_not_of('0');
  std::string_view digits =
      significant == std::string_view::npos ? std::string_view("0") : text.substr(significant);
  if (digits.size() > (hex ? 8u : 10u)) return std::nullopt;
  std::uint64_t magnitude = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, hex ? 16 : 10);
  if (hex) {
    std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
    if (negative) bits = ~bits + 1;
    return static_cast<std::int32_t>(bits);
  }
  std::int64_t value =
      negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

void CheckAgainstModel(std::string_view text) {
  std::optional<std::int32_t> parsed = ParseWholeNumber(text);
  Check(parsed == ReferenceParse(text), "ParseWholeNumber agrees with the reference model");
  Check(StrToIntDef(text, 12345) == parsed.value_or(12345), "StrToIntDef gives the default");
  try {
    std::int32_t strict = StrToInt(text);
    Check(parsed && strict == *parsed, "StrToInt returns the parsed value");
  } catch (const EConvertError& error) {
    Check(!parsed, "StrToInt raises only for refused text");
    // Compared as C strings: what() ends at a NUL byte that the text may hold.
    std::string message = "'" + std::string(text) + "' is not a valid integer value";
    Check(std::strcmp(error.what(), message.c_str()) == 0,
          "StrToInt names the text in its message");
  }
}

std::string Printf(const char* format, auto... values) {
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, format, values...);
  return std::string(buffer, static_cast<std::size_t>(length));
}

void CheckRoundTrips(std::int32_t value, std::string_view blanks) {
  auto bits = static_cast<std::uint32_t>(value);
  auto negated = static_cast<std::uint32_t>(0u - bits);
  const std::string forms[] = {
      std::to_string(value),
      std::string(blanks) + std::to_string(value),
      value >= 0 ? "+" + std::to_string(value) : "-000" + std::to_string(value).substr(1),
      Printf("$%X", bits),
      Printf("0x%08x", bits),
      std::string(blanks) + Printf("X%x", bits),
      Printf("-0X%X", negated),
      Printf("+x%X", bits),
  };
  for (const std::string& form : forms) {
    Check(ParseWholeNumber(form) == value, "a printed value reads back as itself");
    Check(!ParseWholeNumber(form + " "), "a trailing blank is refused");
  }
}

}  // namespace
}  // namespace quellorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quellorn::fuzz::CheckAgainstModel(text);
  if (size >= 4) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = bits << 8 | data[i];
    // Blanks only from the input's own bytes that are blanks, so the forms stay valid.
    std::string blanks;
    for (std::size_t i = 4; i < size && (data[i] == ' ' || data[i] == '\t'); ++i) {
      blanks += static_cast<char>(data[i]);
    }
    quellorn::fuzz::CheckRoundTrips(static_cast<std::int32_t>(bits), blanks);
  }
  return 0;
}
