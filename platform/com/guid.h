#pragma once

// Class and interface identities, read from and written in the braces form
// "{A5584957-EF07-419C-BACD-9931F1256D92}". Safe to use from several threads (values only).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quellorn::com {

struct GUID {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  // clang-tidy 14 takes the defaulted comparison's 0 for a null pointer.
  // NOLINTNEXTLINE(modernize-use-nullptr)
  friend constexpr auto operator<=>(const GUID&, const GUID&) = default;
};

namespace internal {

constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `count` hex digits at `text[at]` into `value`; false when one is not a hex digit.
constexpr bool ReadHex(std::string_view text, std::size_t at, std::size_t count,
                       std::uint32_t& value) {
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    int digit = HexDigit(text[at + i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return true;
}

}  // namespace internal

// Accepts exactly "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", hex digits of either case.
constexpr std::optional<GUID> ParseGuid(std::string_view braces_form) {
  if (braces_form.size() != 38 || braces_form.front() != '{' || braces_form.back() != '}' ||
      braces_form[9] != '-' || braces_form[14] != '-' || braces_form[19] != '-' ||
      braces_form[24] != '-') {
    return std::nullopt;
  }
  GUID guid;
  std::uint32_t value = 0;
  if (!internal::ReadHex(braces_form, 1, 8, value)) return std::nullopt;
  guid.data1 = value;
  if (!internal::ReadHex(braces_form, 10, 4, value)) return std::nullopt;
  guid.data2 = static_cast<std::uint16_t>(value);
  if (!internal::ReadHex(braces_form, 15, 4, value)) return std::nullopt;
  guid.data3 = static_cast<std::uint16_t>(value);
  constexpr std::size_t kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (std::size_t i = 0; i < 8; ++i) {
    if (!internal::ReadHex(braces_form, kByteAt[i], 2, value)) return std::nullopt;
    guid.data4[i] = static_cast<std::uint8_t>(value);
  }
  return guid;
}

// For identity constants: a malformed literal fails to compile instead of becoming a zero GUID.
consteval GUID GuidLiteral(std::string_view braces_form) {
  std::optional<GUID> guid = ParseGuid(braces_form);
  if (!guid) throw "malformed GUID literal";
  return *guid;
}

// Braces form, upper case.
std::string ToString(const GUID& guid);

}  // namespace quellorn::com

template <>
struct std::hash<quellorn::com::GUID> {
  std::size_t operator()(const quellorn::com::GUID& guid) const noexcept {
    std::uint64_t high =
        (std::uint64_t{guid.data1} << 32) | (std::uint64_t{guid.data2} << 16) | guid.data3;
    std::uint64_t low = 0;
    for (std::uint8_t byte : guid.data4) low = (low << 8) | byte;
    return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ull));
  }
};
