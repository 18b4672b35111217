#pragma once

// FFmpeg's own text for one of its error codes ("Invalid argument", "End of file"). Safe to use
// from several threads.

#include <array>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace quellorn::engine {

inline std::string FfmpegErrorText(int error) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> buffer{};
  av_strerror(error, buffer.data(), buffer.size());
  return buffer.data();
}

}  // namespace quellorn::engine
