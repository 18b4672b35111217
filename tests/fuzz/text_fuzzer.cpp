// Text conversion: any bytes survive the trip to UTF-16 and back unchanged, valid UTF-8 becomes
// the UTF-16 that the standard decoding gives, and well-formed UTF-16 survives the trip the
// other way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "tests/fuzz/fuzz_check.h"

namespace quellorn::fuzz {
namespace {

// Length of the well-formed UTF-8 sequence at `at`, 0 if there is none, by the table of
// well-formed byte sequences of the Unicode standard (section 3.9, table 3-7).
std::size_t WellFormedLength(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) -> int {
    return at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : -1;
  };
  auto in = [](int b, int low, int high) { return b >= low && b <= high; };
  int b0 = byte(0);
  if (in(b0, 0x00, 0x7F)) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b0, 0xE0, 0xEF)) {
    int low = b0 == 0xE0 ? 0xA0 : 0x80;
    int high = b0 == 0xED ? 0x9F : 0xBF;
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    int low = b0 == 0xF0 ? 0x90 : 0x80;
    int high = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// The reference decoding: well-formed sequences as their UTF-16, every other byte escaped alone.
std::u16string ReferenceToUtf16(std::string_view bytes) {
  std::u16string out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t length = WellFormedLength(bytes, at);
    if (length == 0) {
      out += static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[at]));
      ++at;
      continue;
    }
    auto lead = static_cast<unsigned char>(bytes[at]);
    char32_t cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) cp = cp << 6 | (bytes[at + i] & 0x3F);
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    at += length;
  }
  return out;
}

// No lone surrogate anywhere: every high one is followed by a low one and every low one follows
// a high one.
bool IsWellFormedUtf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool high = text[i] >= 0xD800 && text[i] <= 0xDBFF;
    bool low = text[i] >= 0xDC00 && text[i] <= 0xDFFF;
    if (low) return false;
    if (high) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace
}  // namespace quellorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellorn::fuzz::Check;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::u16string wide = quellorn::ToUtf16(bytes);
  Check(wide == quellorn::fuzz::ReferenceToUtf16(bytes), "ToUtf16 agrees with the reference");
  Check(quellorn::FromUtf16(wide) == bytes, "bytes -> UTF-16 -> bytes is the identity");

  // The same bytes read as UTF-16 code units.
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  }
  std::string narrow = quellorn::FromUtf16(units);
  Check(quellorn::FromUtf16(quellorn::ToUtf16(narrow)) == narrow,
        "whatever FromUtf16 makes survives the round trip");
  if (quellorn::fuzz::IsWellFormedUtf16(units)) {
    Check(quellorn::ToUtf16(narrow) == units,
          "well-formed UTF-16 -> bytes -> UTF-16 is the identity");
  }
  return 0;
}
