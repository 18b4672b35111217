#include "server/request_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/apartment.h"
#include "tests/support/fake_engine.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_folder.h"

namespace quellorn {
namespace {

using Calls = std::vector<std::string>;
using test_support::FakeEngine;
using test_support::FakeFailure;
using test_support::ReadFile;
using test_support::ScopedEngineRegistration;

class FixedDefaults : public ConversionDefaultsSource {
 public:
  ConversionDefaults Snapshot() const override { return defaults; }
  ConversionDefaults defaults;
};

class RequestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    text_path_ = folder_ + "/a.txt";
    std::ofstream(text_path_, std::ios::binary) << "Hello\nworld";
    defaults_.defaults = {1, "WAV", 4, 2, folder_ + "/"};
    engine_.ClearCalls();
  }

  // Runs the handler on a thread of its own, as a connection thread does.
  std::string Handle(const std::string& query) {
    std::string body;
    std::thread([&] { RequestHandler(defaults_, queue_).httpServerCommandGet(query, body); }).join();
    return body;
  }

  FakeEngine engine_;
  ScopedEngineRegistration registration_{engine_};
  FixedDefaults defaults_;
  ConversionQueue queue_{QueueLimits{}};
  test_support::TempFolder temp_{"request"};
  std::string folder_ = temp_.path();
  std::string text_path_;
};

TEST_F(RequestHandlerTest, ListVoiceJoinsTheNamesAskingTheCountAfterEachName) {
  EXPECT_EQ(Handle("cmd=listvoice"), "Anna|Bert|Carla");
  EXPECT_EQ(engine_.Calls(),
            (Calls{"GetVoiceCount()", "GetVoiceName(0)", "GetVoiceCount()", "GetVoiceName(1)",
                   "GetVoiceCount()", "GetVoiceName(2)", "GetVoiceCount()"}));
}

TEST_F(RequestHandlerTest, ListingsKeepWhatWasGatheredBeforeAFailure) {
  engine_.FailCall("GetVoiceName", FakeFailure(), 3);
  EXPECT_EQ(Handle("cmd=listvoice"), "Anna|Bert|");

  engine_.FailCall("GetVoiceName", FakeFailure(), 0);
  EXPECT_EQ(Handle("/x/y?cmd=listvoice"), "");
}

TEST_F(RequestHandlerTest, ListVoiceSeparatesByTheCountAskedAfterEachName) {
  engine_.SetVoices({});
  EXPECT_EQ(Handle("cmd=listvoice"), "");

  // The third count answers 2, as if a voice went away while the list was read.
  engine_.SetVoices({"A", "B", "C"});
  engine_.ClearCalls();
  engine_.AnswerCount("GetVoiceCount", 3, 2);
  EXPECT_EQ(Handle("cmd=listvoice"), "A|BC|");
}

TEST_F(RequestHandlerTest, ListWaveFormatSelectsEachFormatOfTheRequestedAudioFormat) {
  EXPECT_EQ(Handle("cmd=listwaveformat&format=wma"), "WMA Low|WMA High");
  EXPECT_EQ(engine_.Calls(),
            (Calls{"SetAudioFormat(2)", "GetWaveFormatCount()", "SetWaveFormat(0)",
                   "GetWaveFormatName()", "GetWaveFormatCount()", "SetWaveFormat(1)",
                   "GetWaveFormatName()", "GetWaveFormatCount()"}));

  for (std::string format : {"swf", "flac", ""}) {
    engine_.ClearCalls();
    EXPECT_EQ(Handle("cmd=listwaveformat&format=" + format), "32 kbps|64 kbps|128 kbps");
    EXPECT_EQ(engine_.Calls().front(), "SetAudioFormat(1)") << format;
  }
}

TEST_F(RequestHandlerTest, AConversionThatFindsTheQueueFullFailsBeforeTheEngineIsAsked) {
  ConversionQueue full(QueueLimits{0, 0, 0});
  std::string body;
  std::thread([&] {
    RequestHandler(defaults_, full).httpServerCommandGet("textfile=" + text_path_, body);
  }).join();
  EXPECT_EQ(body, "");
  EXPECT_EQ(engine_.Calls(), Calls{});
}

TEST_F(RequestHandlerTest, ConvertSetsEverythingInOrderAndAnswersTheDerivedPath) {
  EXPECT_EQ(Handle("cmd=convert&textfile=" + text_path_ + "&rate=20&format=ogg"),
            folder_ + "/" + text_path_ + ".OGG");
  EXPECT_EQ(
      engine_.Calls(),
      (Calls{"SetAudioFormat(3)", "SetVoice(1)", "SetRate(20)", "SetWaveFormat(2)",
             "ConvertTextToFile(Hello\r\nworld\r\n," + folder_ + "/" + text_path_ + ".OGG,0)"}));
}

TEST_F(RequestHandlerTest, ConvertWithoutCommandItemUsesDefaultsAndNamedOutput) {
  const std::string output = folder_ + "/named.wav";
  EXPECT_EQ(Handle("textfile=" + text_path_ + "&outputfile=" + output + "&voiceidx=-1"), output);
  EXPECT_EQ(engine_.Calls(),
            (Calls{"SetAudioFormat(0)", "SetVoice(-1)", "SetRate(4)", "SetWaveFormat(2)",
                   "ConvertTextToFile(Hello\r\nworld\r\n," + output + ",0)"}));
}

TEST_F(RequestHandlerTest, SwfWrapsTheMp3AndDeletesIt) {
  engine_.SetWriteFiles(true);
  const std::string derived = folder_ + "/" + text_path_ + ".SWF";
  std::filesystem::create_directories(std::filesystem::path(derived).parent_path());
  EXPECT_EQ(Handle("textfile=" + text_path_ + "&format=swf"), derived);
  EXPECT_EQ(engine_.Calls(),
            (Calls{"SetAudioFormat(1)", "SetVoice(1)", "SetRate(4)", "SetWaveFormat(2)",
                   "ConvertTextToFile(Hello\r\nworld\r\n," + derived + ".mp3,0)",
                   "ConvertMp3ToSwf(" + derived + ".mp3," + derived + ",0)"}));
  EXPECT_TRUE(std::filesystem::exists(derived));
  EXPECT_FALSE(std::filesystem::exists(derived + ".mp3"));

  const std::string named = folder_ + "/out.swf";
  EXPECT_EQ(Handle("textfile=" + text_path_ + "&format=SWF&outputfile=" + named), named);
  EXPECT_EQ(ReadFile(named).substr(0, 3), "FWS");
  EXPECT_FALSE(std::filesystem::exists(named + ".mp3"));
}

TEST_F(RequestHandlerTest, FailedSwfStepsLeaveTheMp3AndAnswerNothing) {
  engine_.SetWriteFiles(true);
  const std::string swf = folder_ + "/out.swf";
  const std::string query = "textfile=" + text_path_ + "&format=SWF&outputfile=" + swf;

  engine_.FailCall("ConvertMp3ToSwf", FakeFailure());
  EXPECT_EQ(Handle(query), "");
  EXPECT_TRUE(std::filesystem::exists(swf + ".mp3"));
  EXPECT_FALSE(std::filesystem::exists(swf));

  // An MP3 that the engine left behind stays when the conversion itself fails.
  engine_.ClearCalls();
  engine_.FailCall("ConvertTextToFile", FakeFailure());
  EXPECT_EQ(Handle(query), "");
  EXPECT_TRUE(std::filesystem::exists(swf + ".mp3"));
  EXPECT_EQ(engine_.Calls().back().rfind("ConvertTextToFile(", 0), 0u) << "nothing is wrapped";
}

TEST_F(RequestHandlerTest, FailuresBeforeTheCommandAnswerNothingAndNeverContactTheEngine) {
  const std::string cases[] = {
      "cmd=listvoice&voiceidx=1a",
      "cmd=listvoice&voiceidx=1 ",
      "cmd=listwaveformat&rate=x",
      "textfile=" + folder_ + "/missing.txt",
      "",
      "?",
      "cmd=convert&textfile=",
      "cmd=ListVoice",
      "cmd=nothing&format=wav",
  };
  for (const std::string& query : cases) {
    EXPECT_EQ(Handle(query), "") << query;
  }
  EXPECT_EQ(engine_.FactoryCalls(), 0);
  EXPECT_TRUE(engine_.Calls().empty());
}

TEST_F(RequestHandlerTest, EngineFailuresEndTheCommandWithAnEmptyBody) {
  for (std::string method : {"CreateInstance", "SetAudioFormat", "SetVoice", "SetRate",
                             "SetWaveFormat", "ConvertTextToFile"}) {
    FakeEngine engine;
    ScopedEngineRegistration registration(engine);
    engine.FailCall(method, FakeFailure(com::E_INVALIDARG, "No."));
    EXPECT_EQ(Handle("textfile=" + text_path_), "") << method;
    if (method != "CreateInstance") {
      EXPECT_EQ(engine.Calls().back().substr(0, method.size()), method) << "ran past the failure";
    }
  }
}

TEST_F(RequestHandlerTest, TheEngineInstanceGoesBeforeTheThreadEndsCom) {
  std::string body;
  bool com_left_initialised = true;
  std::thread([&] {
    RequestHandler(defaults_, queue_).httpServerCommandGet("cmd=listvoice", body);
    com_left_initialised = com::IsComInitialized();
  }).join();
  EXPECT_EQ(body, "Anna|Bert|Carla");
  EXPECT_FALSE(com_left_initialised);
  EXPECT_EQ(engine_.LiveObjects(), 0);
  EXPECT_EQ(engine_.ObjectsCreated(), 1);
}

}  // namespace
}  // namespace quellorn
