#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/text.h"
#include "engine/engine_error.h"
#include "engine/synthesis/speaking_rate.h"
#include "engine/synthesis/synthesis_pool.h"
#include "tests/engine/synthesis/pool_voices.h"
#include "tests/support/built_programs.h"
#include "tests/support/poll_until.h"
#include "tests/support/repeated.h"

namespace quellorn::engine {
namespace {

using ::testing::HasSubstr;

std::string WorkerProgram() {
  return test_support::BuiltProgramsFolder() + "/" + kVoiceWorkerProgram;
}

SynthesisOptions Options(int max_workers = 2,
                         std::chrono::milliseconds stall = std::chrono::seconds(60)) {
  SynthesisOptions options;
  options.worker_program = WorkerProgram();
  options.max_workers = max_workers;
  options.stall_timeout = stall;
  return options;
}

double Seconds(const PcmAudio& audio) {
  return static_cast<double>(audio.samples.size()) / audio.sample_rate;
}

bool Audible(const PcmAudio& audio) {
  return std::any_of(audio.samples.begin(), audio.samples.end(),
                     [](std::int16_t s) { return s > 500 || s < -500; });
}

// One pool for the tests that only speak: starting workers is the slow part.
class SynthesisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pool_ = new SynthesisPool(Options()); }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }
  static SynthesisPool& Pool() { return *pool_; }

  static PcmAudio Speak(const std::string& identifier, const std::u16string& text, int rate = 0,
                        std::vector<SynthesisEvent>* events = nullptr) {
    return Pool().SynthesizeWhole(FindVoice(Pool(), identifier), rate, text,
                                  [events](const SynthesisEvent& event) {
                                    if (events != nullptr) events->push_back(event);
                                  });
  }

 private:
  static SynthesisPool* pool_;
};
SynthesisPool* SynthesisTest::pool_ = nullptr;

TEST_F(SynthesisTest, ListsEveryEspeakLanguageAndTheFliteVoicesInAStableOrder) {
  const auto& voices = Pool().Voices();
  int espeak = 0;
  std::vector<std::string> flite;
  std::set<std::string> names;
  for (const Voice& voice : voices) {
    EXPECT_EQ(voice.name.find('|'), std::string::npos) << voice.name;
    EXPECT_FALSE(voice.identifier.starts_with("mb/")) << "MBROLA voice " << voice.identifier;
    names.insert(voice.name);
    if (voice.synthesizer == SynthesizerKind::kEspeakNg) {
      ++espeak;
      EXPECT_THAT(voice.name, ::testing::EndsWith(" - eSpeak NG"));
    } else {
      flite.push_back(voice.identifier);
    }
  }
  EXPECT_GT(espeak, 100);
  EXPECT_EQ(flite, (std::vector<std::string>{"kal16", "kal", "awb", "rms", "slt"}));
  EXPECT_EQ(names.size(), voices.size()) << "two voices share a name";

  // Another pool, with workers of its own, lists the same voices in the same order.
  SynthesisPool other(Options(1));
  EXPECT_EQ(other.Voices(), voices);

  // Voice -1 and voice 0, which a first run selects, are both Flite's kal16; then come eSpeak
  // NG's voices, its own English voice first and the rest by name, then the other Flite voices.
  EXPECT_EQ(Pool().DefaultVoiceIndex(), 0);
  ASSERT_GT(voices.size(), 2u);
  EXPECT_EQ(voices[0].name, "Flite kal16 (US English, male)");
  EXPECT_EQ(voices[1].name, "English (Great Britain) - eSpeak NG");
  EXPECT_TRUE(std::is_sorted(voices.begin() + 2, voices.begin() + 1 + espeak,
                             [](const Voice& a, const Voice& b) { return a.name < b.name; }));
  EXPECT_TRUE(std::all_of(voices.begin() + 1 + espeak, voices.end(), [](const Voice& voice) {
    return voice.synthesizer == SynthesizerKind::kFlite;
  }));
}

TEST_F(SynthesisTest, VoiceIndexOutsideTheListIsAnError) {
  const auto last = static_cast<std::int32_t>(Pool().Voices().size()) - 1;
  const std::string range = " is out of range (0 to " + std::to_string(last) + ")";
  for (std::int32_t index : {-2, last + 1, INT_MAX, INT_MIN}) {
    try {
      Pool().SynthesizeWhole(index, 0, u"word", nullptr);
      ADD_FAILURE() << "voice " << index << " accepted";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.what(), "Voice index " + std::to_string(index) + range);
    }
  }
  // -1 is the default voice, not an error.
  EXPECT_TRUE(Audible(Pool().SynthesizeWhole(-1, 0, u"word", nullptr)));
}

TEST_F(SynthesisTest, RateChangesTheSpeedAndClampsBeyondItsRange) {
  const std::u16string text = u"The quick brown fox jumps over the lazy dog.";
  for (const std::string voice : {"gmw/en", "slt"}) {
    SCOPED_TRACE(voice);
    double normal = Seconds(Speak(voice, text, 0));
    double slow = Seconds(Speak(voice, text, -10));
    double fast = Seconds(Speak(voice, text, 10));
    // Three times as fast each way, give or take the pauses that do not scale.
    EXPECT_GT(slow / normal, 2.2);
    EXPECT_LT(fast / normal, 1 / 2.2);
    // Any 32-bit value is accepted; beyond the range it is the range's end.
    double fastest = Seconds(Speak(voice, text, kMaxRateStep));
    double slowest = Seconds(Speak(voice, text, -kMaxRateStep));
    for (int rate : {kMaxRateStep + 1, 1000, INT_MAX}) {
      PcmAudio audio = Speak(voice, text, rate);
      EXPECT_TRUE(Audible(audio)) << rate;
      EXPECT_NEAR(Seconds(audio), fastest, 0.02 * fastest) << rate;
    }
    for (int rate : {-kMaxRateStep - 1, -1000, INT_MIN}) {
      EXPECT_NEAR(Seconds(Speak(voice, text, rate)), slowest, 0.02 * slowest) << rate;
    }
    EXPECT_GT(slowest, slow);
    EXPECT_LT(fastest, fast);
  }
}

using test_support::Repeated;

TEST_F(SynthesisTest, LongRunsOfInitialsAreSpokenLetterByLetter) {
  // eSpeak NG spells a run of initials as one word into a buffer it does not check: these
  // killed its worker with a smashed stack from some 80 letters on.
  struct Case {
    std::u16string text;
    int letters;
  };
  const std::vector<Case> cases = {
      {Repeated(u"a.", 90), 90},
      {Repeated(u"a.", 400), 400},
      {Repeated(u"a.a. ", 100), 200},
      {Repeated(u"e.g. ", 100), 200},
      {Repeated(u"U.S.A. ", 60), 180},
      {u"See " + Repeated(u"x.", 120) + u" here.", 120},
      // What eSpeak NG passes over between initials, and letters beyond ASCII.
      {Repeated(u"a.,", 100), 100},
      {Repeated(u"a.\u00AD", 100), 100},
      {Repeated(u"a .", 100), 100},
      {Repeated(u"a.\u200C", 100), 100},
      {Repeated(u"\u03B1.", 100), 100},
      {Repeated(u"\u0431.", 100), 100},
      // The token after an initial's dot is copied whole too.
      {u"a." + Repeated(u"b", 300), 1},
      {u"x.a. " + Repeated(u"b", 300), 2},
      {u"a." + Repeated(u"1", 300), 1},
  };
  for (const std::string voice : {"gmw/en", "gmw/en-US", "gmw/en-GB-scotland", "gmw/de"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(voice + " " + FromUtf16(c.text.substr(0, 12)));
      PcmAudio audio = Speak(voice, c.text);
      // Every letter is said, 40 ms each at the least (a whole run spelled is some 60 ms each).
      EXPECT_GT(Seconds(audio), 0.04 * c.letters);
    }
  }
}

// The same through eSpeak NG's own SSML, where entities and tags stand between the initials.
TEST_F(SynthesisTest, LongRunsOfInitialsInSsmlAreSpokenToo) {
  const std::u16string documents[] = {
      u"<speak>" + Repeated(u"a&#46;", 90) + u"</speak>",
      u"<speak>" + Repeated(u"a.<b></b>", 90) + u"</speak>",
      u"<speak>" + Repeated(u"&#x61;.", 100) + u"</speak>",
      u"<speak>" + Repeated(u"a.&#173;", 100) + u"</speak>",
      u"<speak><sub alias=\"" + Repeated(u"a.", 100) + u"\">x</sub></speak>",
      u"<speak>a&#46;" + Repeated(u"b", 300) + u"</speak>",
      u"<speak><sub alias=\"hello world\">x</sub> there</speak>",
  };
  const std::int32_t voice = FindVoice(Pool(), "gmw/en");
  for (const std::u16string& document : documents) {
    SCOPED_TRACE(FromUtf16(document.substr(0, 40)));
    PcmAudio audio;
    audio.sample_rate = Pool().Voices()[voice].sample_rate;
    Pool().SynthesizeSsml(voice, 0, document, {}, [&](std::span<const std::int16_t> samples) {
      audio.samples.insert(audio.samples.end(), samples.begin(), samples.end());
    });
    EXPECT_GT(Seconds(audio), 1.0);
  }
}

TEST_F(SynthesisTest, ATokenWithoutABlankSpeaksInProportionToItsLength) {
  // Flite's time grew with the square of an utterance's length: a 20 KB token stalled its worker
  // past the minute it is given. Spoken in stretches, ten times the text is ten times the audio.
  for (const std::string voice : {"kal16", "gmw/en"}) {
    SCOPED_TRACE(voice);
    double short_token = Seconds(Speak(voice, Repeated(u"a.", 1000)));
    double long_token = Seconds(Speak(voice, Repeated(u"a.", 10000)));
    EXPECT_NEAR(long_token / short_token, 10.0, 1.0);
  }
}

TEST_F(SynthesisTest, EveryVoiceSpeaksAWord) {
  const auto& voices = Pool().Voices();
  // Two threads, since the pool has two workers; each voice once.
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<std::string> silent;
  auto speak_all = [&] {
    for (std::size_t i; (i = next++) < voices.size();) {
      PcmAudio audio = Pool().SynthesizeWhole(static_cast<std::int32_t>(i), 0, u"hello", nullptr);
      if (!Audible(audio) || Seconds(audio) > 5) {
        std::lock_guard lock(mutex);
        silent.push_back(voices[i].name);
      }
    }
  };
  std::thread other(speak_all);
  speak_all();
  other.join();
  EXPECT_THAT(silent, ::testing::IsEmpty());
}

TEST_F(SynthesisTest, EventsGiveSentencesAndWordsInUtf16Units) {
  // e acute is one unit, the clef two: positions after them show whether units are counted.
  const std::u16string text = u"Caf\u00E9 \U0001D11E open. Second  sentence here!";
  for (const std::string voice : {"gmw/en", "slt"}) {
    SCOPED_TRACE(voice);
    std::vector<SynthesisEvent> events;
    Speak(voice, text, 0, &events);
    std::vector<std::u16string> sentences;
    std::vector<std::u16string> words;
    for (const SynthesisEvent& event : events) {
      auto piece = text.substr(event.span.start, event.span.length);
      (event.kind == SynthesisEvent::Kind::kSentence ? sentences : words).push_back(piece);
    }
    EXPECT_EQ(sentences, (std::vector<std::u16string>{u"Caf\u00E9 \U0001D11E open.",
                                                      u"Second  sentence here!"}));
    EXPECT_THAT(words, ::testing::IsSupersetOf(std::vector<std::u16string>{
                           u"Caf\u00E9", u"open", u"Second", u"sentence", u"here"}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, SynthesisEvent::Kind::kSentence);
  }
}

TEST_F(SynthesisTest, LineBreaksArePausesAndNotSpoken) {
  for (const std::string voice : {"gmw/en", "slt"}) {
    SCOPED_TRACE(voice);
    double joined = Seconds(Speak(voice, u"one two three four"));
    double lines = Seconds(Speak(voice, u"one\ntwo\nthree\nfour"));
    EXPECT_GT(lines, joined + 0.2);
    // CR LF, a lone CR and LF are all one pause: nothing of them is said.
    for (const std::u16string text : {u"one\r\ntwo\r\nthree\r\nfour", u"one\rtwo\rthree\rfour"}) {
      EXPECT_NEAR(Seconds(Speak(voice, text)), lines, 0.05 * lines);
    }
  }
}

TEST_F(SynthesisTest, EmptyTextGivesNoSound) {
  for (const std::string voice : {"gmw/en", "kal", "slt"}) {
    for (const std::u16string text : {u"", u" \r\n\t "}) {
      PcmAudio audio = Speak(voice, text);
      EXPECT_FALSE(Audible(audio)) << voice;
      EXPECT_LT(Seconds(audio), 0.5) << voice;
      EXPECT_GE(audio.sample_rate, 8000) << voice;
    }
  }
}

TEST_F(SynthesisTest, WorkersAreKeptFromOneSynthesisToTheNext) {
  Speak("gmw/en", u"warm up");
  std::vector<pid_t> before = Pool().WorkerProcessIds();
  for (int i = 0; i < 3; ++i) Speak(i % 2 ? "gmw/de" : "slt", u"again");
  EXPECT_EQ(Pool().WorkerProcessIds(), before);
}

// What a synthesis gives that can be compared from run to run.
struct Outcome {
  std::vector<std::int16_t> samples;
  std::vector<std::pair<int, int>> events;
};

Outcome SpeakJob(SynthesisPool& pool, const std::string& voice, const std::u16string& text,
                 int rate) {
  Outcome outcome;
  outcome.samples =
      pool.SynthesizeWhole(FindVoice(pool, voice), rate, text,
                           [&outcome](const SynthesisEvent& event) {
                             outcome.events.emplace_back(event.span.start, event.span.length);
                           })
          .samples;
  return outcome;
}

TEST_F(SynthesisTest, SimultaneousSynthesesGiveTheSameAudioAsOneAfterAnother) {
  struct Job {
    std::string voice;
    std::u16string text;
    int rate;
  };
  const std::vector<Job> jobs = {
      {"gmw/en", u"The first of six texts, spoken at once.", 0},
      {"slt", u"The second one comes from Flite.", -4},
      {"gmw/de", u"Der dritte Text wird gleichzeitig gesprochen.", 3},
      {"kal", u"And a fourth, with the eight kilohertz voice.", 0},
      {"roa/fr", u"Et le cinqui\u00E8me en fran\u00E7ais.", -12},
      {"awb", u"Sixth and last, faster than the rest.", 8},
  };
  std::vector<Outcome> alone;
  for (const Job& job : jobs) alone.push_back(SpeakJob(Pool(), job.voice, job.text, job.rate));

  SynthesisPool wide(Options(4));
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<Outcome>> together;
    for (const Job& job : jobs) {
      together.push_back(std::async(std::launch::async, [&wide, &job] {
        return SpeakJob(wide, job.voice, job.text, job.rate);
      }));
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      SCOPED_TRACE(jobs[i].voice + " in round " + std::to_string(round));
      Outcome outcome = together[i].get();
      EXPECT_EQ(outcome.events, alone[i].events);
      if (jobs[i].voice.find('/') == std::string::npos) {
        // Flite's voices are deterministic: the very same samples.
        EXPECT_EQ(outcome.samples, alone[i].samples);
      } else {
        // eSpeak NG's pitch flutter runs on from one text to the next within a process, so
        // its samples differ slightly with what a worker spoke before (more so once stretched
        // below its slowest rate); the length hardly.
        auto expected = static_cast<double>(alone[i].samples.size());
        EXPECT_NEAR(static_cast<double>(outcome.samples.size()), expected, 0.05 * expected);
      }
    }
  }
}

// A long text, so that the worker is surely still busy when the test interferes.
std::u16string LongText() {
  std::u16string text;
  for (int i = 0; i < 200; ++i) text += u"This sentence keeps the speech synthesizer busy. ";
  return text;
}

TEST(SynthesisFailureTest, AWorkerKilledMidSynthesisFailsThatSynthesisOnly) {
  SynthesisPool pool(Options(1));
  std::int32_t voice = pool.DefaultVoiceIndex();
  bool killed = false;
  try {
    pool.SynthesizeWhole(voice, 0, LongText(), [&](const SynthesisEvent&) {
      if (!killed) {
        for (pid_t pid : pool.WorkerProcessIds()) ::kill(pid, SIGKILL);
        killed = true;
      }
    });
    ADD_FAILURE() << "the synthesis succeeded without its worker";
  } catch (const EngineError& error) {
    EXPECT_STREQ(error.what(),
                 "The speech synthesizer stopped unexpectedly (killed by signal 9: Killed)");
  }
  EXPECT_TRUE(Audible(pool.SynthesizeWhole(voice, 0, u"still here", nullptr)));
  EXPECT_EQ(pool.WorkerProcessIds().size(), 1u);
}

TEST(SynthesisFailureTest, AHungWorkerIsStoppedAndReplaced) {
  SynthesisPool pool(Options(1, std::chrono::seconds(1)));
  std::int32_t voice = pool.DefaultVoiceIndex();
  std::vector<pid_t> hung = pool.WorkerProcessIds();
  bool stopped = false;
  try {
    pool.SynthesizeWhole(voice, 0, LongText(), [&](const SynthesisEvent&) {
      if (!stopped) {
        for (pid_t pid : hung) ::kill(pid, SIGSTOP);
        stopped = true;
      }
    });
    ADD_FAILURE() << "the synthesis succeeded with its worker stopped";
  } catch (const EngineError& error) {
    EXPECT_STREQ(error.what(),
                 "The speech synthesizer did not answer for 1 second and was stopped");
  }
  EXPECT_TRUE(Audible(pool.SynthesizeWhole(voice, 0, u"still here", nullptr)));
  std::vector<pid_t> now = pool.WorkerProcessIds();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], hung[0]);
  // The stopped one was killed and reaped, not left behind.
  EXPECT_NE(::kill(hung[0], 0), 0);
}

TEST(SynthesisFailureTest, AWorkerThatDiedWhileIdleIsReplacedUnnoticed) {
  SynthesisPool pool(Options(1));
  std::int32_t voice = pool.DefaultVoiceIndex();
  pid_t first = pool.WorkerProcessIds().at(0);
  ::kill(first, SIGKILL);
  // Until the kernel has ended it, which a loaded machine can take a while to do; the pool reaps
  // it later.
  ASSERT_TRUE(test_support::PollUntil(
      [first] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == first;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(Audible(pool.SynthesizeWhole(voice, 0, u"word", nullptr)));
  EXPECT_NE(pool.WorkerProcessIds().at(0), first);
}

// A worker dies with the thread that started it, and conversions' threads come and go: one
// started on behalf of a thread that has ended is still the pool's worker.
TEST(SynthesisFailureTest, AWorkerOutlivesTheThreadThatStartedThePool) {
  SynthesisPool pool(Options(1));
  std::thread([&pool] { pool.Voices(); }).join();
  const std::vector<pid_t> started = pool.WorkerProcessIds();
  ASSERT_EQ(started.size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Audible(pool.SynthesizeWhole(pool.DefaultVoiceIndex(), 0, u"word", nullptr)));
  EXPECT_EQ(pool.WorkerProcessIds(), started);
  EXPECT_TRUE(pool.Figures().replaced.empty());
}

TEST(SynthesisFailureTest, AMissingOrWrongWorkerProgramIsAClearError) {
  struct Case {
    std::string program;
    std::string message;
  };
  const Case cases[] = {
      {"/nonexistent/quellorn-voice",
       "Cannot start the speech synthesizer /nonexistent/quellorn-voice: No such file or "
       "directory"},
      {"/bin/true", "The speech synthesizer /bin/true did not start (exit status 0)"},
  };
  for (const auto& [program, message] : cases) {
    SynthesisOptions options = Options(1);
    options.worker_program = program;
    SynthesisPool pool(options);
    for (int attempt = 0; attempt < 2; ++attempt) {  // and again: nothing is left half-started
      try {
        pool.Voices();
        ADD_FAILURE() << program << " gave a voice list";
      } catch (const EngineError& error) {
        EXPECT_EQ(error.what(), message);
      }
    }
    EXPECT_THAT(pool.WorkerProcessIds(), ::testing::IsEmpty());
  }
}

std::vector<int> OpenDescriptors(pid_t pid) {
  std::vector<int> fds;
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fds;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') fds.push_back(std::atoi(entry->d_name));
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

TEST(SynthesisFailureTest, WorkersInheritNothingButTheirSocket) {
  // Descriptors the server left inheritable by mistake must not reach the workers.
  Fd leaky(::open("/dev/null", O_RDONLY));
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  Fd pipe_read(pipe_ends[0]);
  Fd pipe_write(pipe_ends[1]);

  SynthesisPool pool(Options(2));
  std::int32_t voice = pool.DefaultVoiceIndex();
  // Two at once, so that the second worker starts while the first one's socket is open here.
  auto a =
      std::async(std::launch::async, [&] { pool.SynthesizeWhole(voice, 0, LongText(), nullptr); });
  auto b =
      std::async(std::launch::async, [&] { pool.SynthesizeWhole(voice, 0, LongText(), nullptr); });
  a.get();
  b.get();
  std::vector<pid_t> pids = pool.WorkerProcessIds();
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_EQ(OpenDescriptors(pid), (std::vector<int>{0, 1, 2, 3})) << pid;
}

}  // namespace
}  // namespace quellorn::engine
