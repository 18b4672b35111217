#pragma once

// The output formats, in the order the window lists them: a person picks one there, a request
// names one with "format=". The first four stand at the index equal to their engine code; SWF is
// MP3 audio wrapped afterwards. A constant table: safe from any thread.

#include <array>
#include <cstdint>
#include <string_view>

namespace quellorn {

struct OutputFormat {
  std::string_view name;     // as the list shows it and a request names it, in capitals
  std::int32_t engine_code;  // what the engine's SetAudioFormat takes
  bool wrapped_in_swf;       // the engine writes MP3, which then becomes an SWF file
};

inline constexpr std::array<OutputFormat, 5> kOutputFormats = {{
    {"WAV", 0, false},
    {"MP3", 1, false},
    {"WMA", 2, false},
    {"OGG", 3, false},
    {"SWF", 1, true},
}};

// The format of that name, compared exactly; nullptr for any other name.
constexpr const OutputFormat* FindOutputFormat(std::string_view name) {
  for (const OutputFormat& format : kOutputFormats) {
    if (format.name == name) return &format;
  }
  return nullptr;
}

}  // namespace quellorn
