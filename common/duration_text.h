#pragma once

// A duration as a person reads it in a message: "1 second", "60 seconds", "500 ms".

#include <chrono>
#include <string>

namespace quellorn {

inline std::string DurationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 != 0) return std::to_string(duration.count()) + " ms";
  auto seconds = duration.count() / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace quellorn
