#include "platform/com/error_info.h"

#include <utility>

namespace quellorn::com {
namespace {

thread_local std::optional<ErrorInfo> current;

}  // namespace

void SetErrorInfo(std::optional<ErrorInfo> info) { current = std::move(info); }

std::optional<ErrorInfo> GetErrorInfo() { return std::exchange(current, std::nullopt); }

}  // namespace quellorn::com
