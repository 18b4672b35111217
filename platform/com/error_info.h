#pragma once

// Error information: the details a failing object leaves for its caller on the same thread.
// Each thread has its own slot; reading it empties it, so a report is seen once.

#include <cstdint>
#include <optional>
#include <string>

namespace quellorn::com {

struct ErrorInfo {
  std::u16string description;
  std::u16string source;
  std::u16string help_file;
  std::int32_t help_context = 0;

  friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

// Replaces the calling thread's error information; nullopt clears it.
void SetErrorInfo(std::optional<ErrorInfo> info);

// Takes the calling thread's error information: a second call gives nullopt.
std::optional<ErrorInfo> GetErrorInfo();

}  // namespace quellorn::com
