// A conversion that cannot complete leaves neither the target nor its temporary file behind, and
// says why in terms a person understands.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "encoding_test_support.h"
#include "engine/encoding/audio_writer.h"
#include "engine/encoding/swf_writer.h"
#include "engine/encoding/wave_formats.h"
#include "engine/engine_error.h"

namespace quellorn::engine {
namespace {

using test_support::TempFolder;

struct Job {
  std::string name;
  std::function<void(const std::string& target)> run;
};

// Every kind of output, each at its largest quality so that a small file system fills up; the
// SWF job reads an MP3 made beforehand outside the folder under test.
std::vector<Job> Jobs(const PcmAudio& speech, const std::string& mp3_source) {
  std::vector<Job> jobs;
  for (std::int32_t code = 0; code <= 3; ++code) {
    auto last = static_cast<std::int32_t>(WaveFormatsFor(code).size() - 1);
    jobs.push_back({AudioFormatName(code), [&speech, code, last](const std::string& target) {
                      WriteAudioFile(speech, code, last, target);
                    }});
  }
  jobs.push_back(
      {"SWF", [mp3_source](const std::string& target) { ConvertMp3ToSwf(mp3_source, target); }});
  return jobs;
}

// Runs every job into `folder` and returns what went other than expected: each must fail with
// "Cannot write <target>: <reason>" and leave `watched` (the folder or, when missing, its parent)
// empty.
std::string ExpectEveryJobRefused(const std::vector<Job>& jobs, const std::string& folder,
                                  const std::string& reason, const std::string& watched) {
  std::string problems;
  for (const Job& job : jobs) {
    std::string target = folder + "/out." + job.name;
    std::string expected = "Cannot write " + target + ": " + reason;
    try {
      job.run(target);
      problems += job.name + ": no error; ";
    } catch (const EngineError& error) {
      if (error.what() != expected) problems += job.name + ": \"" + error.what() + "\"; ";
    }
    std::error_code ignored;
    if (!std::filesystem::is_empty(watched, ignored) || ignored)
      problems += job.name + ": left a file; ";
  }
  return problems;
}

class WholeOrNothing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readable by the unprivileged user the read-only case runs as.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    WriteAudioFile(test_support::SpeechLike(20.0), 1, 14, dir_.File("source.mp3"));
    ASSERT_EQ(::chmod(dir_.File("source.mp3").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(dir_.File("target").c_str(), 0755), 0);
  }

  TempFolder dir_;
  PcmAudio speech_ = test_support::SpeechLike(20.0);
  std::vector<Job> jobs_ = Jobs(speech_, dir_.File("source.mp3"));
};

TEST_F(WholeOrNothing, MissingFolder) {
  EXPECT_EQ(ExpectEveryJobRefused(jobs_, dir_.File("target/missing"), "No such file or directory",
                                  dir_.File("target")),
            "");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("target")));
}

TEST_F(WholeOrNothing, ReadOnlyFolder) {
  std::string report = test_support::RunInChild([&]() -> std::string {
    if (::geteuid() == 0) {
      // Root writes anywhere; the refused write needs an ordinary user.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        return std::string("skip: cannot drop privileges: ") + ErrorText(errno);
      }
    } else if (::chmod(dir_.File("target").c_str(), 0555) != 0) {
      return "skip: cannot make the folder read-only";
    }
    return ExpectEveryJobRefused(jobs_, dir_.File("target"), "Permission denied",
                                 dir_.File("target"));
  });
  if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("target")));
}

TEST_F(WholeOrNothing, FullFileSystem) {
  std::string report = test_support::RunInChild([&]() -> std::string {
    // A private mount namespace: the small file system exists for this child only.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + ErrorText(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir_.File("target").c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      return std::string("skip: mount: ") + ErrorText(errno);
    }
    return ExpectEveryJobRefused(jobs_, dir_.File("target"), "No space left on device",
                                 dir_.File("target"));
  });
  if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace quellorn::engine
