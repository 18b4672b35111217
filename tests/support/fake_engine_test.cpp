#include "tests/support/fake_engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/com/class_registry.h"
#include "platform/com/error_info.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_folder.h"

namespace quellorn::test_support {
namespace {

std::int32_t VoiceCount(com::ITextToSpeech& engine) {
  std::int32_t count = -1;
  EXPECT_EQ(engine.GetVoiceCount(&count), com::S_OK);
  return count;
}

TEST(FakeEngine, FailsTheScriptedCallOnlyAndRecordsEveryCall) {
  FakeEngine fake;
  fake.FailCall("SetVoice", {com::E_INVALIDARG, "No such voice."}, 2);
  fake.FailCall("SetRate", {com::E_FAIL, std::nullopt});
  com::ComPtr<com::ITextToSpeech> first = fake.NewObject();
  com::ComPtr<com::ITextToSpeech> second = fake.NewObject();

  EXPECT_EQ(first->SetVoice(1), com::S_OK);
  EXPECT_EQ(second->SetVoice(2), com::E_INVALIDARG);
  std::optional<com::ErrorInfo> info = com::GetErrorInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->description, u"No such voice.");
  EXPECT_EQ(info->source, u"FakeEngine");
  EXPECT_EQ(first->SetVoice(3), com::S_OK);

  com::SetErrorInfo(com::ErrorInfo{u"stale", u"", u"", 0});
  EXPECT_EQ(first->SetRate(5), com::E_FAIL);
  EXPECT_EQ(com::GetErrorInfo(), std::nullopt);

  EXPECT_EQ(fake.Calls(),
            (std::vector<std::string>{"SetVoice(1)", "SetVoice(2)", "SetVoice(3)", "SetRate(5)"}));
  EXPECT_EQ(fake.CallsByObject(),
            (std::vector<std::vector<std::string>>{{"SetVoice(1)", "SetVoice(3)", "SetRate(5)"},
                                                   {"SetVoice(2)"}}));
  fake.ClearCalls();
  EXPECT_EQ(first->SetVoice(1), com::S_OK);
  EXPECT_EQ(first->SetVoice(1), com::E_INVALIDARG);  // numbering restarted
}

TEST(FakeEngine, CountsCanChangeWhileAListIsRead) {
  FakeEngine fake;
  fake.SetVoices({"A", "B"});
  fake.AnswerCount("GetVoiceCount", 2, 5);
  fake.AnswerCount("GetVoiceCount", 3, 1);
  com::ComPtr<com::ITextToSpeech> engine = fake.NewObject();
  EXPECT_EQ(VoiceCount(*engine), 2);
  EXPECT_EQ(VoiceCount(*engine), 5);
  EXPECT_EQ(VoiceCount(*engine), 1);
  EXPECT_EQ(VoiceCount(*engine), 1);
  com::BSTR name;
  EXPECT_EQ(engine->GetVoiceName(1, &name), com::S_OK);
  EXPECT_EQ(name, u"B");
  EXPECT_EQ(engine->GetVoiceName(4, &name), com::E_INVALIDARG);
  EXPECT_EQ(engine->GetVoiceName(-1, &name), com::E_INVALIDARG);
}

TEST(FakeEngine, WaveFormatsBelongToTheAudioFormatSetLast) {
  FakeEngine fake;
  fake.SetWaveFormats(7, {"only"});
  com::ComPtr<com::ITextToSpeech> engine = fake.NewObject();
  struct Step {
    std::int32_t audio_format;
    std::optional<std::int32_t> select;
    std::int32_t count;
    std::optional<std::u16string> name;
  };
  const Step steps[] = {
      {3, 1, 2, u"OGG q6"},
      {1, std::nullopt, 3, u"32 kbps"},  // a new audio format starts at its
                                         // first wave format
      {7, 0, 1, u"only"},
      {9, std::nullopt, 0, std::nullopt},
      {0, 5, 3, std::nullopt},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(engine->SetAudioFormat(step.audio_format), com::S_OK);
    if (step.select) {
      EXPECT_EQ(engine->SetWaveFormat(*step.select), com::S_OK);
    }
    std::int32_t count = -1;
    EXPECT_EQ(engine->GetWaveFormatCount(&count), com::S_OK);
    EXPECT_EQ(count, step.count) << step.audio_format;
    com::BSTR name;
    com::HRESULT result = engine->GetWaveFormatName(&name);
    if (step.name) {
      EXPECT_EQ(result, com::S_OK);
      EXPECT_EQ(name, *step.name);
    } else {
      EXPECT_EQ(result, com::E_INVALIDARG) << step.audio_format;
    }
  }
}

// Request threads each make their own object of one shared fake at the same time.
TEST(FakeEngine, ObjectsOnSeveralThreadsKeepTheirOwnSelections) {
  FakeEngine fake;
  ScopedEngineRegistration registration(fake);
  constexpr int kThreads = 4;
  std::vector<std::u16string> names(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&names, t] {
        const com::ApartmentScope apartment;
        {
          com::ComPtr<com::ITextToSpeech> engine;
          if (com::Succeeded(com::CoCreateInstance(com::CLSID_TextToSpeech, nullptr,
                                                   com::CLSCTX_INPROC_SERVER,
                                                   com::IID_ITextToSpeech, engine.PutVoid()))) {
            for (int i = 0; i < 200; ++i) {
              engine->SetAudioFormat(t);
              engine->SetWaveFormat(1);
            }
            engine->GetWaveFormatName(&names[t]);
          }
        }
      });
    }
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"16kHz 16 Bit Mono", u"64 kbps", u"WMA High",
                                                u"OGG q6"}));
  EXPECT_EQ(fake.FactoryCalls(), kThreads);
  EXPECT_EQ(fake.LiveObjects(), 0);
  EXPECT_EQ(fake.Calls().size(), kThreads * 401u);
  for (const auto& calls : fake.CallsByObject()) EXPECT_EQ(calls.size(), 401u);
}

class FakeEngineFiles : public ::testing::Test {
 protected:
  com::BSTR Path(const char* name) const { return (folder_ / name).u16string(); }

  TempFolder temp_{"fake-engine"};
  std::filesystem::path folder_ = temp_.path();
};

TEST_F(FakeEngineFiles, WritesConversionsOnlyWhenAsked) {
  FakeEngine fake;
  com::ComPtr<com::ITextToSpeech> engine = fake.NewObject();
  EXPECT_EQ(engine->ConvertTextToFile(u"hello", Path("quiet.wav"), 0), com::S_OK);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "quiet.wav"));

  fake.SetWriteFiles(true);
  engine->SetAudioFormat(1);
  engine->SetVoice(2);
  engine->SetRate(-4);
  engine->SetWaveFormat(1);
  EXPECT_EQ(engine->ConvertTextToFile(u"hello", Path("a.mp3"), 0), com::S_OK);
  EXPECT_EQ(ReadFile(folder_ / "a.mp3"), "format=1 voice=2 rate=-4 wave=1\nhello");
  EXPECT_EQ(engine->ConvertMp3ToSwf(Path("a.mp3"), Path("a.swf"), 0), com::S_OK);
  EXPECT_EQ(ReadFile(folder_ / "a.swf"), "FWSformat=1 voice=2 rate=-4 wave=1\nhello");

  EXPECT_EQ(engine->ConvertMp3ToSwf(Path("missing.mp3"), Path("b.swf"), 0), com::E_FAIL);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "b.swf"));
  std::optional<com::ErrorInfo> info = com::GetErrorInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->description, u"Cannot read " + Path("missing.mp3"));

  EXPECT_EQ(engine->ConvertTextToFile(u"x", Path("no/such/folder.wav"), 0), com::E_FAIL);
}

}  // namespace
}  // namespace quellorn::test_support
