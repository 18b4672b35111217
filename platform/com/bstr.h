#pragma once

// Strings cross interfaces as UTF-16 text.

#include <string>

namespace quellorn::com {

using BSTR = std::u16string;

}  // namespace quellorn::com
