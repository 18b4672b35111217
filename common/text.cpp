#include "common/text.h"

#include <algorithm>
#include <cstdint>

namespace quellorn {
namespace {

constexpr char16_t kEscapeBase = 0xDC00;  // a stray byte b becomes kEscapeBase + b (b >= 0x80)

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Most text, and every voice name, is ASCII: runs of it are copied in bulk, each unit widened or
// narrowed, instead of decoded and appended one at a time.
template <class Unit>
std::size_t AsciiRun(std::basic_string_view<Unit> text) {
  const auto end = std::find_if(text.begin(), text.end(),
                                [](Unit unit) { return static_cast<std::uint32_t>(unit) >= 0x80; });
  return static_cast<std::size_t>(end - text.begin());
}

template <class To, class From>
void AppendAscii(std::basic_string<To>& out, std::basic_string_view<From> run) {
  const std::size_t old_size = out.size();
  out.resize(old_size + run.size());
  std::transform(run.begin(), run.end(), out.begin() + static_cast<std::ptrdiff_t>(old_size),
                 [](From unit) { return static_cast<To>(unit); });
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::size_t DecodeUtf8Sequence(std::string_view text, char32_t& code_point) {
  auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length;
  char32_t minimum;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!IsContinuation(c)) return 0;
    code_point = (code_point << 6) | (c & 0x3F);
  }
  if (code_point < minimum || code_point > 0x10FFFF) return 0;
  if (IsSurrogate(code_point)) return 0;
  return length;
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t ascii = AsciiRun(text);
    AppendAscii(out, text.substr(0, ascii));
    text.remove_prefix(ascii);
    if (text.empty()) break;
    char32_t cp = 0;
    std::size_t length = DecodeUtf8Sequence(text, cp);
    if (length == 0) {
      out += static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      out += HighSurrogateOf(cp);
      out += LowSurrogateOf(cp);
    }
    text.remove_prefix(length);
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t ascii = AsciiRun(text);
    text.remove_prefix(ascii);
    if (text.empty()) return true;
    char32_t cp = 0;
    const std::size_t length = DecodeUtf8Sequence(text, cp);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t ascii = AsciiRun(text.substr(i));
    AppendAscii(out, text.substr(i, ascii));
    i += ascii;
    if (i == text.size()) break;
    char16_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      AppendUtf8(out, CombineSurrogates(unit, text[i + 1]));
      ++i;
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out += static_cast<char>(unit - kEscapeBase);
    } else if (IsSurrogate(unit)) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::size_t Utf8Offsets::BytesOf(std::size_t index) const {
  const char16_t unit = text_[index];
  if (unit < 0x80) return 1;
  if (unit < 0x800) return 2;
  if (IsHighSurrogate(unit) && index + 1 < text_.size() && IsLowSurrogate(text_[index + 1])) {
    return 4;
  }
  if (IsLowSurrogate(unit) && index > 0 && IsHighSurrogate(text_[index - 1])) return 0;
  if (unit >= 0xDC80 && unit <= 0xDCFF) return 1;  // an escaped byte
  return 3;  // U+FFFD for a lone surrogate, or a character of its own
}

std::size_t Utf8Offsets::At(std::size_t position) {
  position = std::min(position, text_.size());
  for (; position_ < position; ++position_) offset_ += BytesOf(position_);
  for (; position_ > position; --position_) offset_ -= BytesOf(position_ - 1);
  return offset_;
}

}  // namespace quellorn
