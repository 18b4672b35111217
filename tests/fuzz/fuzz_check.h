#pragma once

// What every fuzzer uses to state a property. A broken property aborts, which libFuzzer records
// as a crash and saves with the input that caused it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quellorn::fuzz {

inline void Check(bool holds, std::string_view property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(property.size()),
               property.data());
  std::abort();
}

}  // namespace quellorn::fuzz
