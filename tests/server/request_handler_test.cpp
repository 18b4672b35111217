#include "server/request_handler.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/apartment.h"
#include "server/server_activity.h"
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
    std::thread([&] {
      RequestHandler(defaults_, queue_).httpServerCommandGet(query, body);
    }).join();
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

TEST_F(RequestHandlerTest, MarksAreAskedOfTheEngineAndWrittenBesideTheAudio) {
  engine_.SetWriteFiles(true);
  const struct {
    std::string items;
    bool by_default;
    std::string output;  // under the folder
    int flags;
  } cases[] = {
      {"&marks=1", false, "a.wav", 1}, {"", true, "b.mp3", 1},  {"&format=SWF", true, "c.swf", 3},
      {"&marks=0", true, "d.wav", 0},  {"", false, "e.wav", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    engine_.ClearCalls();
    const std::string output = folder_ + "/" + c.output;
    std::string body;
    std::thread([&] {
      RequestHandler(defaults_, queue_, nullptr, kTextWaitLimit, c.by_default)
          .httpServerCommandGet("textfile=" + text_path_ + "&outputfile=" + output + c.items, body);
    }).join();
    EXPECT_EQ(body, output);
    const std::string engine_path = c.flags == 3 ? output + ".mp3" : output;
    EXPECT_THAT(engine_.Calls(),
                ::testing::Contains("ConvertTextToFile(Hello\r\nworld\r\n," + engine_path + "," +
                                    std::to_string(c.flags) + ")"));
    EXPECT_EQ(std::filesystem::exists(output + ".json"), c.flags != 0);
    EXPECT_EQ(std::filesystem::exists(output + ".vtt"), c.flags != 0);
    if (c.flags != 0) {
      EXPECT_EQ(ReadFile(output + ".vtt"), "WEBVTT\n");
    }
  }

  // A conversion that fails leaves no marks; one whose marks cannot be written, no audio.
  engine_.FailCall("ConvertTextToFile", FakeFailure());
  EXPECT_EQ(Handle("textfile=" + text_path_ + "&outputfile=" + folder_ + "/f.wav&marks=1"), "");
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/f.wav.json"));
  EXPECT_EQ(Handle("textfile=" + text_path_ + "&outputfile=" + folder_ + "/no/g.wav&marks=1"), "");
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

// Keeps every record the activity writes, for the activity's owner to read.
class KeptLog : public ActivityLog {
 public:
  explicit KeptLog(std::shared_ptr<std::vector<LogRecord>> into) : into_(std::move(into)) {}
  void Write(const LogRecord& record) override {
    std::lock_guard lock(mutex_);
    into_->push_back(record);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<std::vector<LogRecord>> into_;
};

std::string FieldOf(const LogRecord& record, const std::string& name) {
  for (const auto& [key, value] : record.fields) {
    if (key == name) return value;
  }
  return "(none)";
}

// Each failure's reason as the operator reads it, with the client's answer unchanged: empty.
TEST_F(RequestHandlerTest, EveryConversionEndsInOneLineWithItsReason) {
  const std::string folder = folder_;
  {
    std::ofstream big(folder + "/big.txt", std::ios::binary);
    big << std::string(std::size_t{17} << 20, 'a');
  }
  ASSERT_EQ(::mkfifo((folder + "/silent.fifo").c_str(), 0600), 0);
  // A writer that sends nothing, so that the text is waited for.
  const int writer = ::open((folder + "/silent.fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const struct {
    std::string query;
    std::string reason;  // "" for success
    std::function<void(FakeEngine&)> script;
  } cases[] = {
      {"textfile=" + text_path_, "", {}},
      {"cmd=convert",
       "No text file was named: the request has no textfile= item, or an empty one",
       {}},
      {"textfile=" + folder + "/missing.txt",
       "Cannot read " + folder + "/missing.txt: No such file or directory",
       {}},
      {"textfile=" + folder, "Cannot read " + folder + ": Is a directory", {}},
      {"textfile=/proc/self/mem", "Cannot read /proc/self/mem: Input/output error", {}},
      {"textfile=" + folder + "/big.txt",
       "Cannot read " + folder + "/big.txt: the text is longer than 16 MiB",
       {}},
      {"textfile=" + folder + "/silent.fifo",
       "Cannot read " + folder + "/silent.fifo: no text came for 200 ms",
       {}},
      {"textfile=" + text_path_ + "&rate=fast",
       "The item rate=fast is not a whole number (decimal, or hexadecimal after $ or 0x, 32 bits)",
       {}},
      {"textfile=" + text_path_ + "&voiceidx=9", "Voice index 9 is out of range (0 to 2)",
       [](FakeEngine& engine) {
         engine.FailCall("SetVoice",
                         FakeFailure(com::E_INVALIDARG, "Voice index 9 is out of range (0 to 2)."));
       }},
      {"textfile=" + text_path_ + "&format=swf",
       "Cannot convert x.mp3 to SWF: The file holds no MP3 audio frames",
       [](FakeEngine& engine) {
         engine.FailCall("ConvertMp3ToSwf",
                         FakeFailure(com::E_FAIL,
                                     "Cannot convert x.mp3 to SWF: The file holds no MP3 audio "
                                     "frames"));
       }},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    ScopedEngineRegistration registration(engine);
    if (c.script) c.script(engine);
    auto records = std::make_shared<std::vector<LogRecord>>();
    std::string body;
    {
      ServerActivity activity(std::make_unique<KeptLog>(records));
      std::thread([&] {
        RequestHandler(defaults_, queue_, &activity, std::chrono::milliseconds(200))
            .httpServerCommandGet(c.query, body, "192.0.2.7:5000");
      }).join();
    }
    ASSERT_EQ(records->size(), 1u) << c.query;
    const LogRecord& record = records->front();
    EXPECT_EQ(record.message.find('\n'), std::string::npos);
    EXPECT_THAT(record.message, ::testing::StartsWith("convert client=192.0.2.7:5000 textfile="));
    if (c.reason.empty()) {
      EXPECT_EQ(body, folder + "/" + text_path_ + ".WAV");
      EXPECT_EQ(FieldOf(record, "QUELLORN_RESULT"), "ok");
      EXPECT_EQ(FieldOf(record, "QUELLORN_VOICE_NAME"), "Bert");
      EXPECT_EQ(FieldOf(record, "QUELLORN_TEXT_BYTES"), "11");
      EXPECT_THAT(record.message, ::testing::EndsWith(" ok"));
      continue;
    }
    EXPECT_EQ(body, "") << c.query;
    EXPECT_EQ(record.priority, LogPriority::kErr) << c.query;
    EXPECT_EQ(FieldOf(record, "QUELLORN_REASON"), c.reason) << c.query;
    EXPECT_THAT(record.message, ::testing::EndsWith(" failed: " + c.reason)) << c.query;
  }
  ::close(writer);
}

// A regular file is counted against the waiting text by its size before it is read: a file held
// open for writing, which its reading would refuse, is refused by the full queue instead, and
// no byte of it is held.
TEST_F(RequestHandlerTest, AFullQueueRefusesARegularTextFileBeforeItIsRead) {
  const int writer = ::open(text_path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ConversionQueue full(QueueLimits{.running = 0, .waiting = 1, .waiting_text_bytes = 4});
  auto records = std::make_shared<std::vector<LogRecord>>();
  std::string body;
  {
    ServerActivity activity(std::make_unique<KeptLog>(records));
    std::thread([&] {
      RequestHandler(defaults_, full, &activity)
          .httpServerCommandGet("textfile=" + text_path_, body);
    }).join();
  }
  ::close(writer);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(body, "");
  EXPECT_EQ(FieldOf(records->front(), "QUELLORN_REASON"),
            "The server is busy: the conversions waiting hold 0 bytes of text, and 11 more would "
            "pass the 4 that may wait");
  EXPECT_EQ(FieldOf(records->front(), "QUELLORN_TEXT_BYTES"), "0");
}

// Marks that cannot be written fail the request before the engine is asked to speak, and leave
// what stood beside the audio as it was; [Marks] Write= asks for marks only beside a regular file,
// and the request goes on without them elsewhere.
TEST_F(RequestHandlerTest, MarksThatCannotBeWrittenFailBeforeTheSpeech) {
  const std::string fifo = folder_ + "/out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string older = folder_ + "/older.wav";
  std::ofstream(older) << "older audio";
  std::ofstream(older + ".json") << "older marks";
  std::filesystem::create_directory(older + ".vtt");
  const std::string long_name = folder_ + "/" + std::string(NAME_MAX - 4, 'n');
  const struct {
    std::string output;
    std::string marks;   // the query's item
    std::string reason;  // "" for a success without marks
  } cases[] = {
      {fifo, "&marks=1", "Cannot write marks for " + fifo + ": it is a FIFO, not a regular file"},
      {fifo, "", ""},
      {long_name, "&marks=1", "Cannot write " + long_name + ".json: File name too long"},
      {older, "", "Cannot write " + older + ".vtt: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output + c.marks);
    FakeEngine engine;
    ScopedEngineRegistration registration(engine);
    auto records = std::make_shared<std::vector<LogRecord>>();
    std::string body;
    {
      ServerActivity activity(std::make_unique<KeptLog>(records));
      std::thread([&] {
        RequestHandler(defaults_, queue_, &activity, kTextWaitLimit, /*marks_by_default=*/true)
            .httpServerCommandGet("textfile=" + text_path_ + "&outputfile=" + c.output + c.marks,
                                  body);
      }).join();
    }
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(FieldOf(records->front(), "QUELLORN_REASON"), c.reason.empty() ? "(none)" : c.reason);
    if (c.reason.empty()) {
      EXPECT_EQ(body, c.output);
      EXPECT_THAT(engine.Calls(),
                  ::testing::Contains("ConvertTextToFile(Hello\r\nworld\r\n," + c.output + ",0)"));
    } else {
      EXPECT_EQ(body, "");
      for (const std::string& call : engine.Calls()) {
        EXPECT_EQ(call.rfind("ConvertTextToFile(", 0), std::string::npos) << "spoken first";
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(fifo + ".json"));
  EXPECT_EQ(ReadFile(older), "older audio");
  EXPECT_EQ(ReadFile(older + ".json"), "older marks");
  EXPECT_TRUE(std::filesystem::is_directory(older + ".vtt"));
}

TEST_F(RequestHandlerTest, ListingsAndUnknownCommandsMakeNoLine) {
  auto records = std::make_shared<std::vector<LogRecord>>();
  {
    ServerActivity activity(std::make_unique<KeptLog>(records));
    for (const std::string query : {"cmd=listvoice", "cmd=listwaveformat", "cmd=nothing"}) {
      std::string body;
      std::thread([&] {
        RequestHandler(defaults_, queue_, &activity).httpServerCommandGet(query, body);
      }).join();
    }
  }
  EXPECT_TRUE(records->empty());
}

}  // namespace
}  // namespace quellorn
