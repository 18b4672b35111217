#include "tests/support/speech_server_test.h"

#include <fstream>

#include "tests/support/loopback_client.h"

namespace quellorn::test_support {

void SpeechServerTest::SetUp() {
  const auto bin = SpeechServerProcess::BuiltProgramFolder();
  if (!bin) GTEST_SKIP() << "the Quellorn program is not built";
  server_ = std::make_unique<SpeechServerProcess>(*bin);
  folder_ = server_->folder();
  port_ = FreePort();
  WriteUsualSettings();
}

void SpeechServerTest::WriteUsualSettings() const { server_->WriteSettings(folder_, port_); }

void SpeechServerTest::StartAndWaitUntilListening(const std::function<bool()>& in_child) {
  server_->Start(in_child);
  ASSERT_TRUE(server_->WaitUntilListening(port_)) << server_->StandardError();
}

std::filesystem::path SpeechServerTest::WriteText(const std::string& name,
                                                  const std::string& content) const {
  std::filesystem::path path = folder_ / name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace quellorn::test_support
