#pragma once

// The fixture of the tests that run the built speech server: a SpeechServerProcess in a folder of
// its own with the usual settings (that folder as the output root, a free port), and the steps
// such tests share. Skips when the program is not built. One test, one thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/speech_server_process.h"

namespace quellorn::test_support {

class SpeechServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // strings.ini with the folder as the output root and `port_` as the port, nothing else.
  void WriteUsualSettings() const;

  // Starts the server (see SpeechServerProcess::Start for `in_child`) and fails the test
  // unless it comes to listen on `port_`.
  void StartAndWaitUntilListening(const std::function<bool()>& in_child = {});

  // A file of exactly `content` in the server's folder; its full path.
  std::filesystem::path WriteText(const std::string& name, const std::string& content) const;

  std::unique_ptr<SpeechServerProcess> server_;
  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
};

}  // namespace quellorn::test_support
