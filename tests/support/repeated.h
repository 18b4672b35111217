#pragma once

// A text made of one part again and again, for the tests whose texts are long runs of the same
// thing (initials, tags, line feeds).

#include <string>
#include <string_view>

namespace quellorn::test_support {

template <class Char>
std::basic_string<Char> RepeatedText(std::basic_string_view<Char> part, int times) {
  std::basic_string<Char> text;
  text.reserve(part.size() * static_cast<std::size_t>(times > 0 ? times : 0));
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

inline std::string Repeated(std::string_view part, int times) { return RepeatedText(part, times); }
inline std::u16string Repeated(std::u16string_view part, int times) {
  return RepeatedText(part, times);
}

}  // namespace quellorn::test_support
