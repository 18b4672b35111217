// The speech server's window on Qt's offscreen platform, against the scripted engine: what the
// controls show after creation, what requests over real loopback connections take from them,
// Start and Stop, the close guard and the settings file written at destruction.

#include "server/main_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/http/http_server.h"
#include "tests/support/bind_permission.h"
#include "tests/support/fake_engine.h"
#include "tests/support/file_contents.h"
#include "tests/support/loopback_client.h"
#include "tests/support/poll_until.h"
#include "tests/support/temp_folder.h"

namespace quellorn {
namespace {

namespace fs = std::filesystem;
using test_support::Accepts;
using test_support::FakeEngine;
using test_support::FakeFailure;
using test_support::FreePort;
using test_support::HeldPort;
using test_support::HttpGet;
using test_support::ReadFile;
using test_support::ScopedEngineRegistration;
using test_support::TempFolder;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Names = std::vector<std::string>;

const Names kVoices{"Anna", "Bert", "Carla"};
const Names kWavQualities{"8kHz 16 Bit Mono", "16kHz 16 Bit Mono", "44kHz 16 Bit Stereo"};
const Names kMp3Qualities{"32 kbps", "64 kbps", "128 kbps"};

enum class BoxKind { kError, kMessage };

struct Box {
  BoxKind kind;
  std::string caption;
  std::string text;
  bool operator==(const Box&) const = default;
};

void PrintTo(const Box& box, std::ostream* out) {
  *out << (box.kind == BoxKind::kError ? "error" : "message") << " [" << box.caption << "] "
       << box.text;
}

Box ErrorBox(std::string text) { return {BoxKind::kError, "Quellorn", std::move(text)}; }

// Records the boxes instead of showing them, so a test sees exactly what the operator would.
class RecordingBoxes : public MessageBoxes {
 public:
  void ShowError(const std::string& caption, const std::string& text) override {
    shown.push_back({BoxKind::kError, caption, text});
  }
  void ShowMessage(const std::string& caption, const std::string& text) override {
    shown.push_back({BoxKind::kMessage, caption, text});
  }
  std::vector<Box> shown;
};

Names Items(const QComboBox* list) {
  Names names;
  for (int i = 0; i < list->count(); ++i) names.push_back(list->itemText(i).toStdString());
  return names;
}

template <class Condition>
bool WaitFor(Condition condition, std::chrono::seconds limit = std::chrono::seconds(15)) {
  return test_support::PollUntil(condition, limit, std::chrono::milliseconds(20));
}

// What the settings file holds after an orderly exit, keys in the window's writing order.
std::string SettingsText(int voice, int format, int quality, const std::string& root,
                         const std::string& server, const std::string& port, int rate) {
  std::ostringstream text;
  text << "[Common]\r\nVoiceIdx=" << voice << "\r\nFormatIdx=" << format
       << "\r\nQualitytIdx=" << quality << "\r\nIISRoot=" << root << "\r\nServer=" << server
       << "\r\nPort=" << port << "\r\nRate=" << rate << "\r\n";
  return text.str();
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(text_file_, std::ios::binary) << "Hello"; }

  // Before the folder goes.
  void TearDown() override { window_.reset(); }

  // The [Common] section with `lines`, each ending in CR LF.
  void StoreSettings(const std::vector<std::string>& lines) {
    std::ofstream out(folder_.File("strings.ini"), std::ios::binary | std::ios::trunc);
    out << "[Common]\r\n";
    for (const std::string& line : lines) out << line << "\r\n";
  }

  std::string StoredSettings() const { return ReadFile(folder_.File("strings.ini")); }

  TForm1& Open() {
    window_ = std::make_unique<TForm1>(program_, boxes_);
    window_->show();
    return *window_;
  }

  // Closes the window as the operator would; true when it went.
  bool Close() { return window_->close(); }

  // Destroys the window, which writes the settings, and returns what the file then holds.
  std::string DestroyAndReadSettings() {
    window_.reset();
    return StoredSettings();
  }

  std::uint16_t Port() const { return window_->httpServer().BoundPort(); }

  // A conversion over HTTP with every default taken from the window; the calls that request's
  // engine instance received.
  Names ConvertCalls() {
    const std::string body = HttpGet(Port(), "cmd=convert&textfile=" + text_file_).value_or("");
    EXPECT_THAT(body, ::testing::EndsWith(text_file_ + "." +
                                          window_->ComboBox3->currentText().toStdString()));
    return engine_.CallsByObject().back();
  }

  FakeEngine engine_;
  std::optional<ScopedEngineRegistration> registration_{std::in_place, engine_};
  RecordingBoxes boxes_;
  TempFolder folder_{"window"};
  // Only the path counts: the settings file lies beside it.
  std::string program_ = folder_.File("Quellorn");
  std::string text_file_ = folder_.File("a.txt");
  std::unique_ptr<TForm1> window_;
};

TEST_F(MainWindowTest, WithoutASettingsFileTakesTheDefaultsAndListensAtOnce) {
  TForm1& window = Open();
  EXPECT_EQ(Items(window.ComboBox1), kVoices);
  EXPECT_EQ(window.ComboBox1->currentIndex(), 0);
  EXPECT_EQ(window.ComboBox3->currentText(), "WAV");
  EXPECT_EQ(Items(window.ComboBox2), kWavQualities);
  EXPECT_EQ(window.ComboBox2->currentIndex(), 0);
  EXPECT_EQ(window.Edit5->text(), "0");
  EXPECT_EQ(window.Edit1->text(), "/var/www/html/");
  EXPECT_EQ(window.Edit3->text(), "localhost");
  EXPECT_EQ(window.Edit4->text(), "8080");
  EXPECT_EQ(window.httpServer().DefaultPort(), 8080);
  // Start adds its "/" to a field that already ends in one.
  EXPECT_EQ(window.Defaults().Snapshot(), (ConversionDefaults{0, "WAV", 0, 0, "/var/www/html//"}));

  if (boxes_.shown.empty()) {
    EXPECT_TRUE(window.httpServer().Active());
    EXPECT_FALSE(window.Button1->isEnabled());
    EXPECT_TRUE(window.Button2->isEnabled());
    EXPECT_EQ(Port(), 8080);
    // A connection that the client closes first leaves no TIME-WAIT on 8080, which would keep
    // the next server on this machine from binding it for a minute.
    EXPECT_TRUE(Accepts(8080));
    QTest::mouseClick(window.Button2, Qt::LeftButton);
  } else {
    // Another program on this machine holds 8080: the window must say so and stay stopped.
    EXPECT_THAT(
        boxes_.shown,
        ElementsAre(ErrorBox("Could not bind socket. Address and port are already in use.")));
    EXPECT_FALSE(window.httpServer().Active());
  }

  ASSERT_TRUE(Close());
  EXPECT_EQ(DestroyAndReadSettings(),
            SettingsText(0, 0, 0, "/var/www/html/", "localhost", "8080", 0));
}

TEST_F(MainWindowTest, LabelsShowTheirWholeTextInTheFontAtHandAndTheServerFieldIsHidden) {
  StoreSettings({"Port=0"});
  TForm1& window = Open();
  EXPECT_EQ(window.windowTitle(), "Quellorn");
  for (QLabel* label : {window.Label1, window.Label4, window.Label3, window.Label8, window.Label2,
                        window.Label7, window.Label6}) {
    EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
  }
  EXPECT_TRUE(window.Label6->isHidden());
  EXPECT_TRUE(window.Edit3->isHidden());
}

TEST_F(MainWindowTest, StoredSettingsReachTheControlsAndTheRequests) {
  struct Case {
    std::string stored;
    std::string format_text;
    Names qualities;
    int quality_index;
    int rate;
    int audio_format_code;  // what the format change hands the list engine
  };
  const std::vector<Case> cases{
      {"FormatIdx=4", "SWF", kMp3Qualities, 0, 0, 1},
      {"FormatIdx=7", "", {}, -1, 0, -1},
      {"FormatIdx=-1", "", {}, -1, 0, -1},
      {"QualitytIdx=5", "WAV", kWavQualities, -1, 0, 0},
      {"Rate=15", "WAV", kWavQualities, 0, 10, 0},
      {"Rate=-99", "WAV", kWavQualities, 0, -10, 0},
      {"Rate=65535", "WAV", kWavQualities, 0, -1, 0},
      {"Rate=abc", "WAV", kWavQualities, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    StoreSettings({"IISRoot=/srv/audio", "Port=0", c.stored});
    boxes_.shown.clear();
    TForm1& window = Open();
    const Names list_engine_calls = engine_.CallsByObject().back();

    EXPECT_THAT(boxes_.shown, IsEmpty());
    EXPECT_EQ(window.ComboBox3->currentText().toStdString(), c.format_text);
    EXPECT_EQ(Items(window.ComboBox2), c.qualities);
    EXPECT_EQ(window.ComboBox2->currentIndex(), c.quality_index);
    EXPECT_EQ(window.Edit5->text().toStdString(), std::to_string(c.rate));
    EXPECT_THAT(list_engine_calls,
                Contains("SetAudioFormat(" + std::to_string(c.audio_format_code) + ")"));
    // The stored quality is only selected; the list engine is left at the first one.
    EXPECT_EQ(list_engine_calls.back(),
              c.qualities.empty() ? "SetWaveFormat(-1)" : "SetWaveFormat(0)");
    EXPECT_EQ(window.Defaults().Snapshot(),
              (ConversionDefaults{0, c.format_text, c.rate, c.quality_index, "/srv/audio/"}));
    ASSERT_TRUE(window.httpServer().Active());
    window_.reset();
  }
}

TEST_F(MainWindowTest, AnEngineErrorWhileReadingTheSettingsEndsTheReadingSilently) {
  engine_.FailCall("GetWaveFormatCount", FakeFailure(com::E_FAIL, "No qualities"));
  StoreSettings({"VoiceIdx=2", "FormatIdx=1", "QualitytIdx=1", "IISRoot=/srv/audio",
                 "Server=speech.example", "Port=0", "Rate=5"});
  TForm1& window = Open();
  // The two keys before the format change are in; the rest keep the design's values, which
  // differ from the keys' defaults: no "/" after the output root.
  EXPECT_EQ(window.ComboBox1->currentIndex(), 2);
  EXPECT_EQ(window.ComboBox3->currentText(), "MP3");
  EXPECT_THAT(Items(window.ComboBox2), IsEmpty());
  EXPECT_EQ(window.Edit1->text(), "/var/www/html");
  EXPECT_EQ(window.Edit3->text(), "localhost");
  EXPECT_EQ(window.Edit4->text(), "8080");
  EXPECT_EQ(window.Edit5->text(), "0");
  // Creation goes on to Start, on the design's port.
  EXPECT_EQ(window.httpServer().DefaultPort(), 8080);
  if (window.httpServer().Active()) {
    EXPECT_THAT(boxes_.shown, IsEmpty());
    QTest::mouseClick(window.Button2, Qt::LeftButton);
  } else {
    EXPECT_THAT(
        boxes_.shown,
        ElementsAre(ErrorBox("Could not bind socket. Address and port are already in use.")));
  }
  ASSERT_TRUE(Close());
  EXPECT_EQ(DestroyAndReadSettings(),
            SettingsText(2, 1, -1, "/var/www/html", "localhost", "8080", 0));
}

TEST_F(MainWindowTest, ARateTypedIntoTheFieldReachesTheNextRequest) {
  StoreSettings({"Port=0", "Rate=2"});
  TForm1& window = Open();
  EXPECT_THAT(ConvertCalls(), Contains("SetRate(2)"));

  window.Edit5->selectAll();
  QTest::keyClicks(window.Edit5, "7");
  EXPECT_THAT(ConvertCalls(), Contains("SetRate(7)"));

  // Text that is no rate leaves the one in force.
  window.Edit5->selectAll();
  QTest::keyClicks(window.Edit5, "abc");
  EXPECT_THAT(ConvertCalls(), Contains("SetRate(7)"));
  QApplication::clipboard()->setText("20");
  window.Edit5->selectAll();
  window.Edit5->paste();
  EXPECT_EQ(window.Edit5->text(), "20");
  EXPECT_THAT(ConvertCalls(), Contains("SetRate(7)"));

  // The arrow keys step from the rate in force and show it.
  QTest::keyClick(window.Edit5, Qt::Key_Up);
  EXPECT_EQ(window.Edit5->text(), "8");
  EXPECT_THAT(ConvertCalls(), Contains("SetRate(8)"));
  EXPECT_THAT(boxes_.shown, IsEmpty());

  QTest::mouseClick(window.Button2, Qt::LeftButton);
  ASSERT_TRUE(Close());
  EXPECT_EQ(DestroyAndReadSettings(),
            "[Common]\r\nPort=0\r\nRate=8\r\nVoiceIdx=0\r\nFormatIdx=0\r\nQualitytIdx=0\r\n"
            "IISRoot=/var/www/html/\r\nServer=localhost\r\n");
}

TEST_F(MainWindowTest, APortThatIsNoNumberIsReportedAndWrittenBackAsItWas) {
  StoreSettings({"Port=abc"});
  TForm1& window = Open();
  EXPECT_THAT(boxes_.shown, ElementsAre(ErrorBox("'abc' is not a valid integer value.")));
  EXPECT_FALSE(window.httpServer().Active());
  EXPECT_TRUE(window.Button1->isEnabled());
  EXPECT_FALSE(window.Button2->isEnabled());
  EXPECT_TRUE(window.isVisible());

  ASSERT_TRUE(Close());
  EXPECT_EQ(DestroyAndReadSettings(),
            "[Common]\r\nPort=abc\r\nVoiceIdx=0\r\nFormatIdx=0\r\nQualitytIdx=0\r\n"
            "IISRoot=/var/www/html/\r\nServer=localhost\r\nRate=0\r\n");
}

// What the headless program does before it ends because it cannot serve: destruction then writes
// nothing, as when the process is ended from outside.
TEST_F(MainWindowTest, ForgottenSettingsAreNotWrittenAtDestruction) {
  StoreSettings({"Port=abc", "VoiceIdx=7"});
  const std::string stored = StoredSettings();
  TForm1& window = Open();
  EXPECT_FALSE(window.httpServer().Active());
  window.ForgetSettings();
  EXPECT_EQ(DestroyAndReadSettings(), stored);
}

TEST_F(MainWindowTest, APortInUseAtStartUpIsReportedAndAFreePortThenListens) {
  const HeldPort taken;
  StoreSettings({"Port=" + std::to_string(taken.port())});
  TForm1& window = Open();
  EXPECT_THAT(boxes_.shown,
              ElementsAre(ErrorBox("Could not bind socket. Address and port are already in use.")));
  EXPECT_FALSE(window.httpServer().Active());
  EXPECT_TRUE(window.Button1->isEnabled());
  EXPECT_FALSE(window.Button2->isEnabled());
  // With a window the program goes on (only a headless one ends): the operator can pick a port.
  EXPECT_TRUE(window.isVisible());

  const std::uint16_t free_port = FreePort();
  window.Edit4->selectAll();
  QTest::keyClicks(window.Edit4, QString::number(free_port));
  QTest::mouseClick(window.Button1, Qt::LeftButton);
  EXPECT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(Port(), free_port);
  EXPECT_EQ(HttpGet(free_port, "cmd=listvoice"), "Anna|Bert|Carla");
  EXPECT_FALSE(window.Button1->isEnabled());
  EXPECT_TRUE(window.Button2->isEnabled());
}

// A port the program may not bind (below 1024, without CAP_NET_BIND_SERVICE; the test's thread
// gives it up while the window is made, also as root): the system's error in the box, the server
// stopped and the window open, closing allowed and the settings written as they were.
TEST_F(MainWindowTest, APortItMayNotBindIsReportedAndTheWindowStaysOpenWithTheServerStopped) {
  const std::uint16_t port = test_support::PrivilegedPort();
  if (port == 0) GTEST_SKIP() << "every port may be bound by everyone here";
  StoreSettings({"Port=" + std::to_string(port)});
  if (!test_support::LowerBindCapability()) GTEST_SKIP() << "cannot give up CAP_NET_BIND_SERVICE";
  TForm1& window = Open();
  test_support::RaiseBindCapability();
  EXPECT_THAT(boxes_.shown, ElementsAre(ErrorBox("Socket Error # 13\nPermission denied.")));
  EXPECT_FALSE(window.httpServer().Active());
  EXPECT_TRUE(window.Button1->isEnabled());
  EXPECT_FALSE(window.Button2->isEnabled());
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(Accepts(port));

  ASSERT_TRUE(Close());
  EXPECT_EQ(DestroyAndReadSettings(),
            "[Common]\r\nPort=" + std::to_string(port) +
                "\r\nVoiceIdx=0\r\nFormatIdx=0\r\nQualitytIdx=0\r\n"
                "IISRoot=/var/www/html/\r\nServer=localhost\r\nRate=0\r\n");
}

TEST_F(MainWindowTest, StopThenANewPortThenStartListensOnTheNewPort) {
  StoreSettings({"Port=0"});
  TForm1& window = Open();
  const std::uint16_t old_port = Port();
  ASSERT_NE(old_port, 0);

  QTest::mouseClick(window.Button2, Qt::LeftButton);
  EXPECT_FALSE(window.httpServer().Active());
  EXPECT_TRUE(window.Button1->isEnabled());
  EXPECT_FALSE(window.Button2->isEnabled());
  EXPECT_FALSE(Accepts(old_port));

  const std::uint16_t new_port = FreePort();
  window.Edit4->selectAll();
  QTest::keyClicks(window.Edit4, QString::number(new_port));
  QTest::mouseClick(window.Button1, Qt::LeftButton);
  EXPECT_THAT(boxes_.shown, IsEmpty());
  EXPECT_EQ(Port(), new_port);
  EXPECT_EQ(HttpGet(new_port, "cmd=listvoice"), "Anna|Bert|Carla");
}

TEST_F(MainWindowTest, ClosingIsRefusedWhileRunningAndWritesTheSettingsAfterStop) {
  StoreSettings({"VoiceIdx=1", "FormatIdx=1", "QualitytIdx=2", "IISRoot=/srv/audio",
                 "Server=speech.example", "Port=0", "Rate=3"});
  TForm1& window = Open();
  EXPECT_EQ(window.Defaults().Snapshot(), (ConversionDefaults{1, "MP3", 3, 2, "/srv/audio/"}));

  EXPECT_FALSE(Close());
  EXPECT_THAT(boxes_.shown, ElementsAre(Box{BoxKind::kMessage, "Quellorn",
                                            "Please stop http server first and then close the "
                                            "window"}));
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(HttpGet(Port(), "cmd=listvoice"), "Anna|Bert|Carla");

  // The operator picks the next voice and the next format, which resets the quality.
  QTest::keyClick(window.ComboBox1, Qt::Key_Down);
  QTest::keyClick(window.ComboBox3, Qt::Key_Down);
  EXPECT_EQ(window.ComboBox3->currentText(), "WMA");
  EXPECT_EQ(Items(window.ComboBox2), (Names{"WMA Low", "WMA High"}));
  EXPECT_EQ(window.ComboBox2->currentIndex(), 0);
  EXPECT_THAT(ConvertCalls(),
              ElementsAre("SetAudioFormat(2)", "SetVoice(2)", "SetRate(3)", "SetWaveFormat(0)",
                          "ConvertTextToFile(Hello\r\n,/srv/audio/" + text_file_ + ".WMA,0)"));

  QTest::mouseClick(window.Button2, Qt::LeftButton);
  EXPECT_TRUE(Close());
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(DestroyAndReadSettings(),
            SettingsText(2, 2, 0, "/srv/audio", "speech.example", "0", 3));
}

// The metrics' section is the operator's, written by hand: the window changes its own keys
// and leaves every line of [Metrics], before [Common] and after it, as it was.
TEST_F(MainWindowTest, TheWindowLeavesTheMetricsSectionAlone) {
  const std::string before = "[Metrics]\r\nPort=9464\r\nAddress=192.0.2.5\r\n";
  const std::string after = "[Metrics]\r\n; a second section of that name is never read\r\n";
  {
    std::ofstream out(folder_.File("strings.ini"), std::ios::binary | std::ios::trunc);
    out << before << "[Common]\r\nVoiceIdx=1\r\nPort=0\r\nRate=3\r\n" << after;
  }
  TForm1& window = Open();
  QTest::keyClick(window.ComboBox1, Qt::Key_Down);
  QTest::mouseClick(window.Button2, Qt::LeftButton);
  ASSERT_TRUE(Close());
  const std::string written = DestroyAndReadSettings();
  EXPECT_THAT(written, ::testing::StartsWith(before));
  EXPECT_THAT(written, ::testing::EndsWith(after));
  EXPECT_THAT(written, ::testing::HasSubstr("VoiceIdx=2\r\n"));
}

TEST_F(MainWindowTest, PickingSwfListsTheMp3QualitiesAndAFailingChangeIsReported) {
  StoreSettings({"Port=0", "FormatIdx=3"});
  TForm1& window = Open();
  engine_.ClearCalls();

  QTest::keyClick(window.ComboBox3, Qt::Key_Down);
  EXPECT_EQ(window.ComboBox3->currentText(), "SWF");
  EXPECT_EQ(Items(window.ComboBox2), kMp3Qualities);
  EXPECT_EQ(engine_.Calls().front(), "SetAudioFormat(1)");
  EXPECT_EQ(window.Defaults().Snapshot().format_name, "SWF");

  // The second OGG quality's name fails: the list keeps the first, with nothing selected.
  engine_.FailCall("GetWaveFormatName", FakeFailure(com::E_FAIL, "The engine is busy"), 5);
  QTest::keyClick(window.ComboBox3, Qt::Key_Up);
  EXPECT_THAT(boxes_.shown, ElementsAre(ErrorBox("The engine is busy.")));
  EXPECT_EQ(window.ComboBox3->currentText(), "OGG");
  EXPECT_EQ(Items(window.ComboBox2), (Names{"OGG q3"}));
  EXPECT_EQ(window.ComboBox2->currentIndex(), -1);
  EXPECT_EQ(window.Defaults().Snapshot(), (ConversionDefaults{0, "OGG", 0, -1, "/var/www/html//"}));
}

TEST_F(MainWindowTest, StopTimesOutWhileAConversionRunsAndASecondStopEndsTheServer) {
  engine_.SetConvertDelay(std::chrono::seconds(7));
  engine_.SetWriteFiles(true);
  StoreSettings({"Port=0"});
  TForm1& window = Open();
  const std::string output = folder_.File("long.wav");
  std::optional<std::string> answer = "(none yet)";
  std::thread client([&, port = Port()] {
    answer = HttpGet(port, "cmd=convert&textfile=" + text_file_ + "&outputfile=" + output);
  });
  ASSERT_TRUE(WaitFor([&] {
    const Names calls = engine_.Calls();
    return std::any_of(calls.begin(), calls.end(),
                       [](const std::string& call) { return call.starts_with("ConvertText"); });
  }));

  QTest::mouseClick(window.Button2, Qt::LeftButton);
  EXPECT_THAT(boxes_.shown, ElementsAre(ErrorBox("Terminate Thread Timeout.")));
  EXPECT_TRUE(window.httpServer().Active());
  EXPECT_FALSE(window.Button1->isEnabled());
  EXPECT_TRUE(window.Button2->isEnabled());
  EXPECT_FALSE(Close());
  EXPECT_EQ(boxes_.shown.size(), 2u);

  // Stop closed the connection: the answer is lost, but the conversion runs to its end.
  client.join();
  EXPECT_EQ(answer, std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(output); }));

  QTest::mouseClick(window.Button2, Qt::LeftButton);
  EXPECT_EQ(boxes_.shown.size(), 2u);
  EXPECT_FALSE(window.httpServer().Active());
  EXPECT_TRUE(window.Button1->isEnabled());
  EXPECT_FALSE(window.Button2->isEnabled());
  EXPECT_TRUE(Close());
}

TEST_F(MainWindowTest, AnEngineThatFailsAtCreationLeavesTheDesignValuesAndWritesThemAtExit) {
  struct Case {
    std::string name;
    bool registered;
    std::optional<int> failing_voice_name;  // the call of GetVoiceName that fails
    Names voices;
    std::string box;
  };
  const std::vector<Case> cases{
      {"no engine installed", false, std::nullopt, {}, "Class not registered."},
      {"third voice name fails", true, 3, {"Anna", "Bert"}, "Voice 2 is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    std::optional<ScopedEngineRegistration> registration;
    registration_.reset();
    if (c.registered) registration.emplace(engine);
    if (c.failing_voice_name) {
      engine.FailCall("GetVoiceName", FakeFailure(com::E_FAIL, "Voice 2 is unavailable"),
                      *c.failing_voice_name);
    }
    // None of it may be read.
    StoreSettings({"VoiceIdx=1", "FormatIdx=1", "QualitytIdx=1", "IISRoot=/srv/audio",
                   "Server=speech.example", "Port=0", "Rate=5"});
    boxes_.shown.clear();
    TForm1& window = Open();

    EXPECT_THAT(boxes_.shown, ElementsAre(ErrorBox(c.box)));
    EXPECT_EQ(Items(window.ComboBox1), c.voices);
    EXPECT_EQ(window.ComboBox1->currentIndex(), -1);
    EXPECT_EQ(window.ComboBox3->count(), 5);
    EXPECT_EQ(window.ComboBox3->currentIndex(), -1);
    EXPECT_THAT(Items(window.ComboBox2), IsEmpty());
    EXPECT_EQ(window.Edit1->text(), "/var/www/html");
    EXPECT_EQ(window.Edit4->text(), "8080");
    EXPECT_FALSE(window.httpServer().Active());
    EXPECT_TRUE(window.Button1->isEnabled());
    EXPECT_TRUE(window.Button2->isEnabled());

    // Stop on a stopped server only sets the buttons.
    QTest::mouseClick(window.Button2, Qt::LeftButton);
    EXPECT_TRUE(window.Button1->isEnabled());
    EXPECT_FALSE(window.Button2->isEnabled());
    EXPECT_EQ(boxes_.shown.size(), 1u);

    ASSERT_TRUE(Close());
    EXPECT_EQ(DestroyAndReadSettings(),
              SettingsText(-1, -1, -1, "/var/www/html", "localhost", "8080", 0));
  }
}

TEST(ErrorReportText, AddsAFullStopUnlessTheMessageEndsInOneOrBelowIt) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Terminate Thread Timeout", "Terminate Thread Timeout."},
      {"'abc' is not a valid integer value", "'abc' is not a valid integer value."},
      {"Already ended.", "Already ended."},
      {"Ends in a blank ", "Ends in a blank "},
      {"Ends in (parentheses)", "Ends in (parentheses)"},
      {"Ends in a dash -", "Ends in a dash -"},
      {"path /", "path /."},
      {"Socket Error # 99\nCannot assign requested address",
       "Socket Error # 99\nCannot assign requested address."},
      {"Stimme Jürgen ä", "Stimme Jürgen ä."},
      {"", ""},
  };
  for (const auto& [message, shown] : cases) EXPECT_EQ(ErrorReportText(message), shown) << message;
}

TEST(ApplicationTitle, IsTheProgramNameUpToItsFirstDotInLowerCaseAfterTheFirstLetter) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/opt/speech/Quellorn", "Quellorn"},
      {"/opt/speech/QUELLORN", "Quellorn"},
      {"/opt/speech/Quellorn.bin.old", "Quellorn"},
      {"/opt/speech.d/quellorn", "quellorn"},
      {"Quellorn", "Quellorn"},
  };
  for (const auto& [path, title] : cases) EXPECT_EQ(ApplicationTitle(path), title) << path;
}

TEST(ScreenMessageBoxes, WithoutAScreenWriteEachBoxAsOneLineAndGoOn) {
  ASSERT_EQ(QGuiApplication::platformName(), "offscreen");
  EXPECT_TRUE(WithoutScreen());
  ScreenMessageBoxes boxes;
  ::testing::internal::CaptureStderr();
  boxes.ShowError("Quellorn", "Terminate Thread Timeout.");
  boxes.ShowMessage("Quellorn", "Please stop http server first and then close the window");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quellorn: Terminate Thread Timeout.\n"
            "Quellorn: Please stop http server first and then close the window\n");
}

}  // namespace
}  // namespace quellorn

// Widgets need their application object before the first test and for the whole run; the window
// and the engines live in the main thread's apartment, as in the program.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const quellorn::com::ApartmentScope apartment;
  return RUN_ALL_TESTS();
}
