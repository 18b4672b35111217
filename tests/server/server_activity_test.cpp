/*
 * Checks how server events become log lines, how those lines reach a log, and how the metrics
 * section of the settings is read. The activity tests hand ServerActivity a ForwardingLog and keep
 * the RecordingLog behind it, so the records outlive the activity. They let the activity end
 * before they read the entries, because its end writes whatever is still pending. The remaining
 * tests call the escaping, record-building, plain-log, journal and settings functions directly,
 * with real files in a temporary folder where a descriptor or path is needed.
 */
#include "server/server_activity.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini/ini_file.h"
#include "server/activity_log.h"
#include "server/metrics_settings.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_folder.h"

namespace quellorn {
namespace {

using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// Keeps what it is given, with when it came.
class RecordingLog : public ActivityLog {
 public:
  void Write(const LogRecord& record) override {
    std::lock_guard lock(mutex_);
    // The time is taken while the lock is held, so times never go backwards along the vector and
    // gaps between neighbours can be compared.
    records_.push_back({record, std::chrono::steady_clock::now()});
  }
  struct Entry {
    LogRecord record;
    std::chrono::steady_clock::time_point when;
  };
  // Returns a copy made under the lock, so a caller can walk it while another thread is still
  // writing.
  std::vector<Entry> Entries() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> records_;
};

// What the activity owns: a log that hands on to a RecordingLog the test keeps.
class ForwardingLog : public ActivityLog {
 public:
  // Sharing ownership lets the activity destroy this log with itself while the test still holds
  // the records.
  explicit ForwardingLog(std::shared_ptr<RecordingLog> to) : to_(std::move(to)) {}
  void Write(const LogRecord& record) override { to_->Write(record); }

 private:
  std::shared_ptr<RecordingLog> to_;
};

// Gives the first field of that name. An absent field comes back as nullopt, which keeps it
// distinct from one that is present but empty.
std::optional<std::string> Field(const LogRecord& record, const std::string& name) {
  for (const auto& [key, value] : record.fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

TEST(ActivityLogTest, ControlCharactersAndQuotesCannotEndALineOrAValue) {
  const struct {
    std::string text;
    std::string escaped;
    std::string quoted;
  } cases[] = {
      {"plain name.txt", "plain name.txt", "\"plain name.txt\""},
      {"a\nb\rc\td", R"(a\nb\rc\td)", R"("a\nb\rc\td")"},
      {"x\x1b[2Jy\x7f", R"(x\x1b[2Jy\x7f)", R"("x\x1b[2Jy\x7f")"},
      {std::string("nul\0byte", 8), R"(nul\x00byte)", R"("nul\x00byte")"},
      {R"(say "ok" \ done)", R"(say "ok" \\ done)", R"("say \"ok\" \\ done")"},
      // C1 controls as bytes and as characters, the separators and a right-to-left override;
      // characters that show stay as they are, so does a byte that could never be a control.
      {"a\x85"
       "b\x9b"
       "c",
       R"(a\x85b\x9bc)", R"("a\x85b\x9bc")"},
      {"\xC2\x85|\xC2\x9B|\xE2\x80\xA8|\xE2\x80\xAE|\xE2\x80\xA6|\xFF",
       R"(\u0085|\u009b|\u2028|\u202e|)"
       "\xE2\x80\xA6|\xFF",
       R"("\u0085|\u009b|\u2028|\u202e|)"
       "\xE2\x80\xA6|\xFF\""},
      {"Gr\xC3\xB6\xC3\x9F"
       "e",
       "Gr\xC3\xB6\xC3\x9F"
       "e",
       "\"Gr\xC3\xB6\xC3\x9F"
       "e\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControlCharacters(c.text), c.escaped) << c.text;
    EXPECT_EQ(QuotedForLog(c.text), c.quoted) << c.text;
  }
}

// A successful conversion: `failure` is left unset, and a test that wants a failed one fills it
// in. The file names contain blanks so that the quoting in the line matters.
ConversionRecord GoodRecord() {
  ConversionRecord record;
  record.client = "192.0.2.7:51234";
  record.text_file = "texts/a b.txt";
  record.output_path = "/srv/out/a b.txt.MP3";
  record.voice_index = 1;
  record.voice_name = "English (Great Britain) - eSpeak NG";
  record.format = "MP3";
  record.format_label = "MP3";
  record.quality_index = 2;
  record.rate = -3;
  record.text_bytes = 1234;
  record.audio_seconds = 61.257;
  record.seconds = 0.4321;
  record.workers = 2;
  return record;
}

TEST(ActivityLogTest, AConversionIsOneLineWithEveryFigureAndItsResult) {
  const LogRecord ok = ConversionLogRecord(GoodRecord());
  EXPECT_EQ(ok.priority, LogPriority::kInfo);
  // The figures are rounded for the line: 61.257 audio seconds become 61.26 with two decimals, and
  // 0.4321 seconds become 0.432 with three.
  EXPECT_EQ(ok.message,
            "convert client=192.0.2.7:51234 textfile=\"texts/a b.txt\" output=\"/srv/out/a "
            "b.txt.MP3\" voice=1 voice_name=\"English (Great Britain) - eSpeak NG\" format=\"MP3\" "
            "quality=2 rate=-3 text_bytes=1234 audio_seconds=61.26 seconds=0.432 workers=2 ok");
  EXPECT_EQ(Field(ok, "QUELLORN_RESULT"), "ok");
  EXPECT_EQ(Field(ok, "QUELLORN_VOICE"), "1");
  EXPECT_EQ(Field(ok, "QUELLORN_FORMAT"), "MP3");
  EXPECT_EQ(Field(ok, "QUELLORN_SECONDS"), "0.432");
  // A success carries no reason field at all, not an empty one.
  EXPECT_EQ(Field(ok, "QUELLORN_REASON"), std::nullopt);

  ConversionRecord failed = GoodRecord();
  failed.text_file = "x\ny.txt";
  failed.failure = "Cannot read x\ny.txt: No such file or directory";
  const LogRecord record = ConversionLogRecord(failed);
  EXPECT_EQ(record.priority, LogPriority::kErr);
  EXPECT_THAT(record.message, HasSubstr(" textfile=\"x\\ny.txt\" "));
  // The reason ends the line without quotes, but its line break is still escaped so that the
  // record stays on one line.
  EXPECT_THAT(record.message,
              ::testing::EndsWith(" failed: Cannot read x\\ny.txt: No such file or directory"));
  EXPECT_EQ(record.message.find('\n'), std::string::npos);
  EXPECT_EQ(Field(record, "QUELLORN_RESULT"), "failed");
  // The field keeps the real line break; the escaping applies to the message alone.
  EXPECT_EQ(Field(record, "QUELLORN_REASON"), "Cannot read x\ny.txt: No such file or directory");
}

// A flood of refusals makes a line at once and then at most one an interval, and every refusal
// is in one of them.
TEST(ServerActivityTest, RefusalsAreSummedUpAtMostOnceAnInterval) {
  auto lines = std::make_shared<RecordingLog>();
  auto log = std::make_unique<ForwardingLog>(lines);
  constexpr auto kInterval = std::chrono::milliseconds(100);
  constexpr int kFlood = 3000;
  {
    // The inner block sets the activity's lifetime: its closing brace writes the last summary
    // before the entries are read.
    ServerActivity activity(std::move(log), nullptr, kInterval);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&activity] {
        for (int i = 0; i < kFlood / 3; ++i) {
          activity.RequestRefused(http::RequestRefusal::kMethodNotServed, false);
          // Each thread refuses 1000 requests and pauses at i = 0, 40, up to 960. That is 25
          // pauses of at least 10 ms, so the flood lasts 250 ms or more, beyond the two intervals
          // required below.
          if (i % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // A shed connection with no refusal reason must raise the shed count alone and leave the 3000
    // refusals as they are.
    activity.RequestRefused(http::RequestRefusal::kNone, true);
    ASSERT_GT(std::chrono::steady_clock::now() - start, 2 * kInterval) << "flood too short";
  }  // the rest is written as the activity ends
  const auto entries = lines->Entries();
  // One line comes at once and at least one more must follow, or the gaps below would have nothing
  // to measure.
  ASSERT_GE(entries.size(), 2u);
  std::uint64_t counted = 0;
  std::uint64_t shed = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const LogRecord& record = entries[i].record;
    EXPECT_EQ(record.priority, LogPriority::kWarning);
    EXPECT_THAT(record.message, StartsWith("refused connections closed without an answer"));
    // A count missing from a line is taken as zero. Adding up the lines gives the true total only
    // because each reports what came since the one before, not a running total.
    counted += std::stoull(Field(record, "QUELLORN_REFUSED_METHOD_NOT_SERVED").value_or("0"));
    shed += std::stoull(Field(record, "QUELLORN_SHED").value_or("0"));
    // The last one may come early: it is written as the activity ends.
    if (i > 0 && i + 1 < entries.size()) {
      // The time is noted when a line arrives, so a delay before one line shortens the gap to the
      // next. The 5 ms allow for that: with an interval of 100 ms, a gap of 95 ms still passes.
      EXPECT_GE(entries[i].when - entries[i - 1].when, kInterval - std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(counted, static_cast<std::uint64_t>(kFlood));
  EXPECT_EQ(shed, 1u);
}

TEST(ServerActivityTest, ListingsAreNotLogged) {
  auto lines = std::make_shared<RecordingLog>();
  auto log = std::make_unique<ForwardingLog>(lines);
  {
    ServerActivity activity(std::move(log));
    activity.ListingAnswered("voices");
    // The conversion shows that the log is working, so the single entry proves the listing was
    // left out and not that nothing was written.
    activity.ConversionEnded(GoodRecord());
  }
  ASSERT_EQ(lines->Entries().size(), 1u);
  EXPECT_THAT(lines->Entries()[0].record.message, StartsWith("convert "));
}

TEST(ActivityLogTest, PlainLinesFromManyThreadsStayWhole) {
  test_support::TempFolder temp("activity");
  const std::string path = temp.path() + "/log";
  { std::ofstream create(path); }
  // The file has to exist already, since O_CREAT is not given. O_APPEND puts each write at the
  // current end of the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // The log goes out of scope before the descriptor is closed, so no write can reach a closed
    // descriptor.
    PlainLog log(fd);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        LogRecord record;
        // Each thread repeats one letter of its own, 'a' to 'd', so a line holding two different
        // letters must mix two records.
        record.message = std::string(3000, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) log.Write(record);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  ::close(fd);
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // The first blank ends whatever the log puts before the message. The message has no blanks, so
    // the rest of the line must be exactly its 3000 letters.
    const std::size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos);
    const std::string message = line.substr(blank + 1);
    ASSERT_EQ(message.size(), 3000u);
    EXPECT_EQ(message.find_first_not_of(message[0]), std::string::npos) << "lines interleaved";
  }
  // Four threads write 200 records each, so a lost or split line changes the count of 800.
  EXPECT_EQ(lines, 800);
}

TEST(ActivityLogTest, TheJournalIsUsedOnlyWhenStandardErrorIsTheStreamItNames) {
  test_support::TempFolder temp("activity");
  const std::string path = temp.path() + "/stream";
  { std::ofstream create(path); }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  const std::string device = std::to_string(info.st_dev);
  const std::string inode = std::to_string(info.st_ino);
  // The stream is named as device, colon, inode, both in decimal, and must match what fstat says
  // of the descriptor.
  EXPECT_TRUE(IsJournalStream(fd, (device + ":" + inode).c_str()));
  // Near misses: another inode, the two numbers swapped, no inode, a trailing character, a bare
  // colon and nothing. The added "0" keeps the swapped pair wrong even if device and inode happen
  // to be equal.
  const std::vector<std::string> others = {device + ":" + std::to_string(info.st_ino + 1),
                                           inode + ":" + device + "0",
                                           device,
                                           device + ":" + inode + "x",
                                           ":",
                                           ""};
  for (const std::string& other : others) {
    EXPECT_FALSE(IsJournalStream(fd, other.c_str())) << other;
  }
  // A null pointer is what getenv gives for a variable that is not set.
  EXPECT_FALSE(IsJournalStream(fd, nullptr));
  ::close(fd);
}

// The port decides whether there is a listener: missing or empty means none, even with an address,
// while 0 is a valid port. Without an address the listener stays on loopback, and an IPv6 address
// is put in brackets in the endpoint.
TEST(MetricsSettingsTest, TheSectionAsksForAListenerOrSaysWhatIsWrong) {
  test_support::TempFolder temp("metrics");
  const struct {
    std::string file;
    std::optional<std::string> endpoint;  // nothing: no listener
    std::string error;                    // part of the refusal, for a bad value
  } cases[] = {
      {"[Common]\nPort=8080\n", std::nullopt, ""},
      {"[Metrics]\nAddress=0.0.0.0\n", std::nullopt, ""},
      {"[Metrics]\nPort=\n", std::nullopt, ""},
      {"[Metrics]\nPort=9464\n", "127.0.0.1:9464", ""},
      {"[Metrics]\nPort=9464\nAddress=\n", "127.0.0.1:9464", ""},
      {"[Metrics]\nPort=0\nAddress=0.0.0.0\n", "0.0.0.0:0", ""},
      {"[Metrics]\nPort=9464\nAddress=::1\n", "[::1]:9464", ""},
      {"[Metrics]\nPort=nine\n", std::nullopt, "Port=nine"},
      {"[Metrics]\nPort=70000\n", std::nullopt, "0 to 65535"},
      {"[Metrics]\nPort=9464\nAddress=localhost\n", std::nullopt, "Address=localhost"},
      {"[Metrics]\nPort=9464\nAddress=1.2.3.4:80\n", std::nullopt, "not an IPv4 or IPv6"},
  };
  for (const auto& c : cases) {
    const std::string path = temp.path() + "/strings.ini";
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before TIniFile opens it.
    std::ofstream(path, std::ios::trunc) << c.file;
    const TIniFile file(path);
    if (!c.error.empty()) {
      try {
        ReadMetricsSettings(file);
        // Reached when a bad value was accepted. ADD_FAILURE records this and goes on, so the
        // remaining cases still run.
        ADD_FAILURE() << "accepted: " << c.file;
      } catch (const std::exception& error) {
        EXPECT_THAT(error.what(), HasSubstr(c.error)) << c.file;
      }
      continue;
    }
    const std::optional<MetricsSettings> settings = ReadMetricsSettings(file);
    // An assertion that stops the test, because the comparison below dereferences the expected
    // endpoint whenever settings came back.
    ASSERT_EQ(settings.has_value(), c.endpoint.has_value()) << c.file;
    if (settings) {
      EXPECT_EQ(settings->Endpoint(), *c.endpoint) << c.file;
    }
  }
}

}  // namespace
}  // namespace quellorn
