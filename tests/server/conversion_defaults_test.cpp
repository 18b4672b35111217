/*
 * Checks that ConversionDefaultsCopy hands out whole renewals, by deriving every field from one
 * number so that a snapshot can be compared with what its own voice_index predicts.
 */
#include "server/conversion_defaults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quellorn {
namespace {

ConversionDefaults Generation(int n) {
  // The third field stays within -10 to 10: 3 gives -7.
  return {n, "F" + std::to_string(n), n % 21 - 10, n, "/root/" + std::to_string(n) + "/"};
}

TEST(ConversionDefaultsCopy, StartsEmptyAndHandsOutTheLastRenewal) {
  ConversionDefaultsCopy copy;
  EXPECT_EQ(copy.Snapshot(), ConversionDefaults{});
  EXPECT_EQ(copy.Snapshot().voice_index, -1);
  copy.Renew(Generation(3));
  EXPECT_EQ(copy.Snapshot(), Generation(3));
}

// Readers on other threads must never see the fields of two different renewals mixed.
TEST(ConversionDefaultsCopy, ReadersSeeOneConsistentRenewal) {
  ConversionDefaultsCopy copy;
  copy.Renew(Generation(0));
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        ConversionDefaults seen = copy.Snapshot();
        if (seen != Generation(seen.voice_index)) ++torn;
      }
    });
  }
  for (int n = 1; n <= 20000; ++n) copy.Renew(Generation(n));
  done = true;
  // The jthread destructor joins, so the count is final when compared; `done` must be set first or
  // the loops would never end.
  readers.clear();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace quellorn
