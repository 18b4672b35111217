/*
 * Holds one turn while other threads queue up, to show which limit refuses a newcomer and that the
 * others run once the turn is released, then checks how the limits are read from a settings file,
 * with the machine's defaults for what is absent or invalid.
 */
#include "server/conversion_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

namespace quellorn {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string WhyFull(ConversionQueue& queue, std::size_t text_bytes) {
  try {
    // A turn that is granted is dropped at once, so it does not block the queue.
    queue.WaitForTurn(text_bytes);
  } catch (const QueueFullError& error) {
    return error.what();
  }
  return "took a turn";
}

void WaitUntilWaiting(const ConversionQueue& queue, int count) {
  while (queue.Waiting() != count) std::this_thread::sleep_for(1ms);
}

// One conversion runs; two may wait, with 100 bytes of text between them.
TEST(ConversionQueue, PastTheLimitsAConversionFailsAtOnceAndTheOthersRunInTurn) {
  ConversionQueue queue(QueueLimits{1, 2, 100});
  // 1000 bytes pass although the limit is 100, because it counts waiting text only.
  std::optional<ConversionQueue::Turn> running(queue.WaitForTurn(1000));

  std::future<void> first = std::async(std::launch::async, [&] { queue.WaitForTurn(60); });
  WaitUntilWaiting(queue, 1);
  // 60 + 41 is 101, one too many; the 40 that follow bring it to exactly 100 and may wait.
  EXPECT_THAT(WhyFull(queue, 41),
              HasSubstr("hold 60 bytes of text, and 41 more would pass the 100"));
  std::future<void> second = std::async(std::launch::async, [&] { queue.WaitForTurn(40); });
  WaitUntilWaiting(queue, 2);
  // No text at all, so only the limit on the count can refuse it.
  EXPECT_THAT(WhyFull(queue, 0), HasSubstr("2 conversions are waiting already"));
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout) << "ran beside the running one";

  running.reset();
  first.get();
  second.get();
  EXPECT_EQ(queue.Waiting(), 0);
  EXPECT_NO_THROW(queue.WaitForTurn(1000));
}

TEST(ConversionQueue, TheLimitsComeFromTheSettingsFileOrTheMachine) {
  const QueueLimits machine = DefaultQueueLimits();
  EXPECT_GE(machine.running, 2);
  EXPECT_EQ(machine.waiting, 4 * machine.running);
  EXPECT_GT(machine.waiting_text_bytes, 0u);

  const test_support::TempFolder folder("queue");
  // Zero is a valid setting, while -2 and a word fall back to the machine's values; 5 MiB is 5 <<
  // 20, or 5242880 bytes.
  const struct {
    const char* what;
    std::string content;
    int waiting;
    std::size_t waiting_text_bytes;
  } cases[] = {
      {"no section", "[Common]\r\nPort=80\r\n", machine.waiting, machine.waiting_text_bytes},
      {"both set", "[Queue]\r\nWaiting=3\r\nWaitingTextMiB=5\r\n", 3, std::size_t{5} << 20},
      {"none may wait", "[Queue]\nWaiting=0\nWaitingTextMiB=0\n", 0, 0},
      {"out of range or no number", "[Queue]\r\nWaiting=-2\r\nWaitingTextMiB=lots\r\n",
       machine.waiting, machine.waiting_text_bytes},
  };
  for (const auto& [what, content, waiting, waiting_text_bytes] : cases) {
    SCOPED_TRACE(what);
    const std::string path = folder.path() + "/strings.ini";
    // The temporary stream closes at the end of the statement, so ReadQueueLimits finds the whole
    // content.
    std::ofstream(path, std::ios::binary) << content;
    const QueueLimits limits = ReadQueueLimits(path);
    EXPECT_EQ(limits.running, machine.running);
    EXPECT_EQ(limits.waiting, waiting);
    EXPECT_EQ(limits.waiting_text_bytes, waiting_text_bytes);
  }
  EXPECT_EQ(ReadQueueLimits(folder.path() + "/missing.ini").waiting, machine.waiting);
}

}  // namespace
}  // namespace quellorn
