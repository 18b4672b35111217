#pragma once

// The one way tests wait for something that happens elsewhere (another thread, another process):
// ask again and again until it holds, within a limit that fails the test instead of hanging it.
// Free function; safe from any thread.

#include <chrono>
#include <thread>

namespace quellorn::test_support {

// True as soon as `condition()` holds, asked every `interval`; false once `limit` has passed.
template <class Condition>
bool PollUntil(Condition&& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace quellorn::test_support
