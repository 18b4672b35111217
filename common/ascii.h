#pragma once

// Letter case of ASCII text, the same in every locale: the speech engine changes the process's
// LC_CTYPE, and protocol words, settings keys and command-line switches must match the same way
// whatever it is. Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace quellorn {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The same for a unit of UTF-16 or UTF-32 text: anything beyond ASCII stays as it is.
constexpr char16_t AsciiLower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}
constexpr char32_t AsciiLower(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string AsciiUpperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = AsciiUpper(c);
  return upper;
}

constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Whether UTF-16 or UTF-32 `text` begins with, or is, the ASCII word `ascii`, letter case aside:
// a tag's or an attribute's name in a document.
template <class Char>
constexpr bool StartsWithIgnoringAsciiCase(std::basic_string_view<Char> text,
                                           std::string_view ascii) {
  if (text.size() < ascii.size()) return false;
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    if (AsciiLower(text[i]) != static_cast<Char>(AsciiLower(ascii[i]))) return false;
  }
  return true;
}
template <class Char>
constexpr bool EqualsIgnoringAsciiCase(std::basic_string_view<Char> text, std::string_view ascii) {
  return text.size() == ascii.size() && StartsWithIgnoringAsciiCase(text, ascii);
}

}  // namespace quellorn
