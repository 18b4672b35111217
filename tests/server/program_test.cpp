// The built speech server as a user runs it: a folder of its own with the program, its voice
// worker and its settings, no display, and a client speaking to it over HTTP with curl; the
// voices and the audio are the real engine's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "tests/support/bind_permission.h"
#include "tests/support/file_contents.h"
#include "tests/support/loopback_client.h"
#include "tests/support/media_probe.h"
#include "tests/support/speech_server_process.h"
#include "tests/support/speech_server_test.h"

namespace quellorn {
namespace {

namespace fs = std::filesystem;
using test_support::CommandOutput;
using test_support::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

using ProgramTest = test_support::SpeechServerTest;

// The usual settings, and the lexicons in the folder's lexicons/.
std::string SettingsWithLexicons(const fs::path& folder, std::uint16_t port) {
  return "[Common]\r\nIISRoot=" + folder.string() + "\r\nPort=" + std::to_string(port) +
         "\r\n[Lexicon]\r\nFolder=lexicons\r\n";
}

// The text file `text` in `folder` spoken by the server on `port` with voice 0 into a WAV file
// beside it: that file's bytes.
std::string SpokenWav(const fs::path& folder, std::uint16_t port, const std::string& text) {
  const fs::path output = folder / (text + ".WAV");
  EXPECT_EQ(CommandOutput("curl -sS --max-time 60 'http://127.0.0.1:" + std::to_string(port) +
                          "/?cmd=convert&textfile=" + text + "&format=wav&voiceidx=0'"),
            output.string());
  return ReadFile(output);
}

TEST_F(ProgramTest, RunsHeadlessListsVoicesAndSpeaksATextFileIntoTheOutputRoot) {
  // The usual settings: the folder as the output root and the fixture's port.
  const std::string settings = ReadFile(folder_ / "strings.ini");
  WriteText("hello.txt", "Hello from the speech server.\n");

  ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilListening());
  const std::string url = "'http://127.0.0.1:" + std::to_string(port_) + "/?";

  const std::string voices = CommandOutput("curl -sS --max-time 60 " + url + "cmd=listvoice'");
  // Voice 0, which a server without settings speaks with, is Flite's kal16.
  EXPECT_THAT(voices, ::testing::StartsWith("Flite kal16 (US English, male)|English (Great "
                                            "Britain) - eSpeak NG|"));

  // The text file is named relative to the server's working folder, and the derived output
  // path is the output root, "/", that name, "." and the format.
  const std::string written =
      CommandOutput("curl -sS --max-time 60 " + url + "cmd=convert&textfile=hello.txt&format=mp3'");
  const fs::path expected = folder_ / "hello.txt.MP3";
  ASSERT_EQ(written, expected.string());
  const std::optional<test_support::MediaProbe> probe = test_support::ProbeMedia(expected);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->container, "mp3");
  EXPECT_GT(probe->duration, 0.5);

  // Ended from outside, as the service host ends it: nothing is saved.
  server_->Stop(SIGTERM);
  EXPECT_EQ(ReadFile(folder_ / "strings.ini"), settings);
  // Without a display every box would have been a line on standard error.
  EXPECT_THAT(server_->StandardError(), Not(HasSubstr("Quellorn: ")));
}

// Without XDG_RUNTIME_DIR, as under a service, su or in a container, Qt is given a folder of the
// user's own instead of saying at every start that it has none.
// The one line it does say is where it listens.
TEST_F(ProgramTest, WithoutARuntimeFolderInItsEnvironmentStartsWithoutAWord) {
  server_->UnsetEnvironment("XDG_RUNTIME_DIR");
  ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilListening());
  EXPECT_THAT(test_support::HttpGet(port_, "cmd=listvoice").value_or("no answer"),
              ::testing::StartsWith("Flite kal16 (US English, male)|"));
  server_->Stop(SIGTERM);
  EXPECT_THAT(server_->StandardError(),
              ::testing::MatchesRegex("[-0-9T:.+]+ listening on 0\\.0\\.0\\.0:" +
                                      std::to_string(port_) + " \\(every IPv4 address\\)\n"));
}

// Headless nobody can press Start again: a server whose Start fails says why on standard error,
// as the error's box, and ends with status 1 at once, writing no settings, instead of living on
// serving nothing (and looking healthy to a supervisor).
class HeadlessStartTest : public ProgramTest {
 protected:
  // Starts the server with `settings` and expects it to end by itself with status 1, having
  // written `reason` and nothing else, and left the settings as they were.
  void ExpectEndsWithReason(const std::string& settings, const std::string& reason,
                            const std::function<bool()>& in_child = {}) {
    server_->WriteSettings(settings);
    server_->UnsetEnvironment("XDG_RUNTIME_DIR");
    // Under AddressSanitizer, LeakSanitizer cannot suspend a server that ends this soon after its
    // start ("Can't open /proc/<pid>/task"), and its report would stand in the reason's place;
    // every other start of the server keeps the leak check.
    const char* asan = std::getenv("ASAN_OPTIONS");
    server_->SetEnvironment("ASAN_OPTIONS",
                            std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
    server_->Start(in_child);
    const std::optional<int> status = server_->WaitForEnd(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "still running; standard error: " << server_->StandardError();
    EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(server_->StandardError(), reason);
    EXPECT_EQ(ReadFile(folder_ / "strings.ini"), settings);
  }
};

TEST_F(HeadlessStartTest, APortInUseEndsItWithStatus1AndItsReason) {
  const test_support::HeldPort taken;
  ASSERT_NE(taken.port(), 0);
  ExpectEndsWithReason("[Common]\r\nIISRoot=" + folder_.string() +
                           "\r\nPort=" + std::to_string(taken.port()) + "\r\n",
                       "Quellorn: Could not bind socket. Address and port are already in use.\n");
}

TEST_F(HeadlessStartTest, APortItMayNotBindEndsItWithStatus1AndItsReason) {
  const std::uint16_t port = test_support::PrivilegedPort();
  if (port == 0) GTEST_SKIP() << "every port may be bound by everyone here";
  // Also as root: the program runs without CAP_NET_BIND_SERVICE.
  try {
    ExpectEndsWithReason("[Common]\nPort=" + std::to_string(port) + "\n",
                         "Quellorn: Socket Error # 13\nPermission denied.\n",
                         [] { return test_support::DropBindCapabilityForExec(); });
  } catch (const std::runtime_error& error) {
    GTEST_SKIP() << "cannot give up CAP_NET_BIND_SERVICE: " << error.what();
  }
}

TEST_F(HeadlessStartTest, APortThatIsNoNumberEndsItWithStatus1AndItsReason) {
  ExpectEndsWithReason("[Common]\r\nPort=eighty\r\n",
                       "Quellorn: 'eighty' is not a valid integer value.\n");
}

// Each form an editor saves a text in sounds as the same text in UTF-8: a UTF-16 file used to end
// at its first NUL byte and come out as a fraction of a second, Windows-1252 letters as gaps.
TEST_F(ProgramTest, ATextInEveryEncodingAnEditorSavesSoundsAsItsUtf8Twin) {
  const std::string utf8 =
      "Die Gr\xC3\xB6\xC3\x9F"
      "e der T\xC3\xBCr ist sch\xC3\xB6n.\r\n";
  auto utf16 = [&](bool big_endian) {
    std::string bytes;
    for (char16_t unit : u"Die Gr\u00F6\u00DFe der T\u00FCr ist sch\u00F6n.\r\n") {
      if (unit == 0) break;
      const char high = static_cast<char>(unit >> 8);
      const char low = static_cast<char>(unit & 0xFF);
      bytes += big_endian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
  };
  const std::pair<const char*, std::string> forms[] = {
      {"utf8.txt", utf8},
      {"utf16le.txt", "\xFF\xFE" + utf16(false)},
      {"utf16be.txt", "\xFE\xFF" + utf16(true)},
      {"utf16le-unmarked.txt", utf16(false)},
      {"windows1252.txt",
       "Die Gr\xF6\xDF"
       "e der T\xFCr ist sch\xF6n.\r\n"},
  };
  ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilListening());
  const std::string url = "'http://127.0.0.1:" + std::to_string(port_) + "/?";
  std::vector<double> seconds;
  for (const auto& [name, content] : forms) {
    SCOPED_TRACE(name);
    WriteText(name, content);
    const fs::path output = folder_ / (std::string(name) + ".WAV");
    ASSERT_EQ(CommandOutput("curl -sS --max-time 60 " + url + "cmd=convert&textfile=" + name +
                            "&format=wav&voiceidx=1'"),
              output.string());
    seconds.push_back(std::stod(CommandOutput(
        "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + output.string() + "'")));
  }
  EXPECT_GT(seconds.front(), 1.2);
  for (double duration : seconds) EXPECT_NEAR(duration, seconds.front(), 0.02 * seconds.front());
}

// A server with lexicons speaks their words as they say, with every voice whose language they
// name, and says at start which file it cannot use. Flite speaks the same text the same way every
// time, so its file is the very file of the words the lexicon stands for; eSpeak NG's varies a
// little, so it is as long. Without a lexicon folder, nothing changes, to the byte.
TEST_F(ProgramTest, LexiconsChangeWhatIsSpokenAndABadOneIsToldOfAtStart) {
  const fs::path lexicons = folder_ / "lexicons";
  fs::create_directory(lexicons);
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<lexicon version=\"1.0\" "
      "xmlns=\"http://www.w3.org/2005/01/pronunciation-lexicon\" alphabet=\"ipa\" "
      "xml:lang=\"en\">\n";
  WriteText("lexicons/site.pls",
            head +
                "<lexeme><grapheme>NASA</grapheme><alias>National Aeronautics and Space "
                "Administration</alias></lexeme>\n</lexicon>\n");
  WriteText("lexicons/typo.pls", head +
                                     "<lexeme><grapheme>x</grapheme>\n<phoneme>kʘ</phoneme>"
                                     "</lexeme>\n</lexicon>\n");
  WriteText("acronym.txt", "Ask NASA now.\n");
  WriteText("words.txt", "Ask National Aeronautics and Space Administration now.\n");
  const std::string url = "'http://127.0.0.1:" + std::to_string(port_) + "/?";
  auto convert = [&](const std::string& text, const std::string& voice, const std::string& as) {
    fs::path output = folder_ / as;
    EXPECT_EQ(
        CommandOutput("curl -sS --max-time 60 " + url + "cmd=convert&textfile=" + text +
                      "&format=wav&voiceidx=" + voice + "&outputfile=" + output.string() + "'"),
        output.string());
    return output;
  };
  auto seconds = [](const fs::path& file) {
    return std::stod(CommandOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                   file.string() + "'"));
  };

  ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilListening());
  const fs::path plain_acronym = convert("acronym.txt", "0", "plain-acronym.wav");
  const fs::path plain_words = convert("words.txt", "0", "plain-words.wav");
  const double espeak_acronym = seconds(convert("acronym.txt", "1", "espeak-acronym.wav"));
  const double espeak_words = seconds(convert("words.txt", "1", "espeak-words.wav"));
  ASSERT_EQ(ReadFile(plain_acronym), ReadFile(convert("acronym.txt", "0", "again.wav")))
      << "Flite spoke the same text otherwise";
  server_->Stop(SIGTERM);

  server_->WriteSettings(SettingsWithLexicons(folder_, port_));
  ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilListening());
  EXPECT_EQ(ReadFile(convert("acronym.txt", "0", "lexicon-acronym.wav")), ReadFile(plain_words));
  EXPECT_EQ(ReadFile(convert("words.txt", "0", "lexicon-words.wav")), ReadFile(plain_words));
  EXPECT_NEAR(seconds(convert("acronym.txt", "1", "lexicon-espeak.wav")) / espeak_words, 1.0, 0.05);
  EXPECT_GT(espeak_words / espeak_acronym, 1.8);
  EXPECT_THAT(server_->StandardError(),
              HasSubstr("The pronunciation lexicon " + (lexicons / "typo.pls").string() +
                        ", line 4, is not used: the phoneme \"kʘ\": the IPA symbol \"ʘ\" "
                        "(U+0298) has no sound here\n"));
  EXPECT_THAT(server_->StandardError(),
              HasSubstr("pronunciation lexicons in use: 1 file, 1 lexeme\n"));
}

// A PLS file of English lexemes.
std::string PlsOf(const std::string& lexemes) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<lexicon version=\"1.0\" "
         "xmlns=\"http://www.w3.org/2005/01/pronunciation-lexicon\" alphabet=\"ipa\" "
         "xml:lang=\"en\">\n" +
         lexemes + "</lexicon>\n";
}

std::string AliasLexeme(const std::string& grapheme, const std::string& alias) {
  return "<lexeme><grapheme>" + grapheme + "</grapheme><alias>" + alias + "</alias></lexeme>\n";
}

// Lexicons far past what one message to a worker may carry (64 MiB), each file within its own
// limit, are all used: three files of 15 MiB whose long aliases are some 90 MiB as UTF-16. The
// words of the first file and of the last are said as they say.
TEST_F(ProgramTest, LexiconsBeyondWhatAMessageCarriesAreAllUsed) {
  fs::create_directory(folder_ / "lexicons");
  const std::string filler(2000, 'a');
  std::size_t lexemes = 0;
  for (int file = 0; file < 3; ++file) {
    std::string body;
    if (file == 0) body += AliasLexeme("Qfirst", "National Aeronautics and Space Administration");
    if (file == 2) body += AliasLexeme("Qlast", "the Big Apple");
    lexemes += file == 1 ? 0 : 1;
    for (int i = 0; body.size() < (std::size_t{15} << 20); ++i, ++lexemes) {
      body += AliasLexeme("Qf" + std::to_string(file) + "x" + std::to_string(i), filler);
    }
    WriteText("lexicons/part" + std::to_string(file) + ".pls", PlsOf(body));
  }
  WriteText("acronym.txt", "Ask Qfirst about Qlast now.\n");
  WriteText("words.txt",
            "Ask National Aeronautics and Space Administration about the Big Apple now.\n");
  server_->WriteSettings(SettingsWithLexicons(folder_, port_));
  ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilListening());
  auto convert = [&](const std::string& text) { return SpokenWav(folder_, port_, text); };
  const std::string said = convert("acronym.txt");
  EXPECT_GT(said.size(), 44u);
  EXPECT_EQ(said, convert("words.txt"));
  EXPECT_THAT(server_->StandardError(), HasSubstr("pronunciation lexicons in use: 3 files, " +
                                                  std::to_string(lexemes) + " lexemes\n"));
}

// Past 256 MiB of lexicon files together, the file that would pass it and those after it are
// left out with one line, and the server starts with the files before it. The big files are
// sparse: 16 MiB each of nothing, which is no lexicon either.
TEST_F(ProgramTest, LexiconFilesPastTheTotalAreLeftOutWithOneLineAndTheRestUsed) {
  fs::create_directory(folder_ / "lexicons");
  WriteText("lexicons/a.pls", PlsOf(AliasLexeme("Qfirst", "the Big Apple")));
  for (int i = 0; i < 16; ++i) {
    fs::resize_file(WriteText("lexicons/z" + std::to_string(10 + i) + ".pls", ""),
                    std::uintmax_t{16} << 20);
  }
  WriteText("acronym.txt", "Ask Qfirst now.\n");
  WriteText("words.txt", "Ask the Big Apple now.\n");
  server_->WriteSettings(SettingsWithLexicons(folder_, port_));
  ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilListening());
  auto convert = [&](const std::string& text) { return SpokenWav(folder_, port_, text); };
  EXPECT_EQ(convert("acronym.txt"), convert("words.txt"));
  const std::string log = server_->StandardError();
  EXPECT_THAT(log,
              HasSubstr("The pronunciation lexicon " + (folder_ / "lexicons/z25.pls").string() +
                        " is not used: with it the lexicon files would pass 256 MiB "
                        "together\n"));
  std::size_t past = 0;
  for (std::size_t at = log.find("would pass"); at != std::string::npos;
       at = log.find("would pass", at + 1)) {
    ++past;
  }
  EXPECT_EQ(past, 1u);
  EXPECT_THAT(log, HasSubstr("pronunciation lexicons in use: 1 file, 1 lexeme\n"));
}

// The soft and hard "Max open files" that /proc gives for a process.
std::pair<std::string, std::string> OpenFilesLimits(pid_t pid) {
  std::istringstream limits(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::pair<std::string, std::string> found;
    fields >> found.first >> found.second;
    return found;
  }
  ADD_FAILURE() << "no open-files limit for pid " << pid;
  return {};
}

TEST_F(ProgramTest, RaisesItsOpenFilesLimitToTheHardOne) {
  rlimit hard{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &hard), 0);
  if (hard.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // Started as systemd starts a service: a soft limit far below the hard one.
  ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilListening([] {
    rlimit low{};
    if (getrlimit(RLIMIT_NOFILE, &low) != 0) return false;
    low.rlim_cur = 256;
    return setrlimit(RLIMIT_NOFILE, &low) == 0;
  }));
  auto [soft, max] = OpenFilesLimits(server_->pid());
  EXPECT_EQ(soft, max);
  EXPECT_NE(soft, "256");
}

// Clients that connect and send nothing must not take every descriptor: past its share of the
// open-files limit, the server closes the connection silent the longest for each new one.
TEST_F(ProgramTest, SilentClientsGiveWayWhenDescriptorsRunShort) {
  constexpr rlim_t kLimit = 256;  // of which 192 are the connections' share
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1024) GTEST_SKIP() << "the test needs 1024 descriptors of its own";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  WriteText("hello.txt", "Hello while the silent clients wait.\n");
  ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilListening([] {
    const rlimit low{kLimit, kLimit};
    return setrlimit(RLIMIT_NOFILE, &low) == 0;
  }));

  // More than the descriptors the server has; connect() completes in the kernel's backlog
  // whether or not the server has taken the connection yet, so only so many are made that the
  // backlog never overflows.
  std::vector<Fd> silent;
  for (rlim_t i = 0; i < kLimit; ++i) {
    silent.push_back(test_support::ConnectLoopback(port_, std::chrono::seconds(5)));
    ASSERT_TRUE(silent.back()) << "connection " << i;
  }

  using namespace std::chrono_literals;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(test_support::HttpGet(port_, "cmd=listvoice", 60s).value_or("no answer"),
              ::testing::StartsWith("Flite kal16 (US English, male)|"));
  EXPECT_EQ(test_support::HttpGet(port_, "cmd=convert&textfile=hello.txt&format=WAV", 60s),
            (folder_ / "hello.txt.WAV").string())
      << server_->StandardError();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // The first to come, silent longest, was the first to go.
  EXPECT_TRUE(test_support::ReadUntilClosed(silent.front().Get()).closed);
}

// The names in `folder`.
std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A conversion with marks that cannot be put in place fails with the real engine as it does
// with the fake one: its older audio file and marks stay as they were, and nothing else is left.
TEST_F(ProgramTest, MarksThatCannotBeWrittenLeaveTheOlderFilesAsTheyWere) {
  WriteText("first.txt", "The first text.\n");
  WriteText("second.txt", "The second text is another one, and longer.\n");
  ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilListening());
  const std::string url = "'http://127.0.0.1:" + std::to_string(port_) + "/?";
  const fs::path audio = folder_ / "a.wav";
  auto convert = [&](const std::string& text, const std::string& output) {
    return CommandOutput("curl -sS --max-time 60 " + url + "textfile=" + text +
                         "&outputfile=" + output + "&format=wav&voiceidx=1&marks=1'");
  };
  ASSERT_EQ(convert("first.txt", audio.string()), audio.string());
  fs::remove(audio.string() + ".vtt");
  fs::create_directory(audio.string() + ".vtt");
  const std::set<std::string> names = Entries(folder_);
  const std::string older_audio = ReadFile(audio);
  const std::string older_marks = ReadFile(audio.string() + ".json");

  EXPECT_EQ(convert("second.txt", audio.string()), "");
  const std::string long_name = (folder_ / std::string(NAME_MAX - 4, 'n')).string();
  EXPECT_EQ(convert("second.txt", long_name), "");
  EXPECT_EQ(Entries(folder_), names);
  EXPECT_TRUE(ReadFile(audio) == older_audio) << "the older audio file changed";
  EXPECT_EQ(ReadFile(audio.string() + ".json"), older_marks);
}

}  // namespace
}  // namespace quellorn
