#include "engine/encoding/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "common/fd.h"
#include "encoding_test_support.h"
#include "engine/encoding/audio_writer.h"
#include "engine/engine_error.h"

namespace quellorn::engine {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test_support::ReadBytes;
using test_support::SpeechLike;
using test_support::TempFolder;
using test_support::WriteBytes;

constexpr int kWav = 0;
constexpr int kMp3 = 1;

struct stat StatOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status;
}

// Whatever stands at the target keeps what it is: a link stays a link and its target gets the
// audio, a replaced file keeps its mode (and owner, where the writer may keep it).
TEST(OutputFile, ALinkIsWrittenThroughAndStays) {
  TempFolder dir;
  WriteBytes(dir.File("old.wav"), {1, 2, 3});
  fs::create_symlink("old.wav", dir.File("link.wav"));
  fs::create_symlink("nowhere/../fresh.wav", dir.File("dangling.wav"));
  fs::create_symlink(dir.File("link.wav"), dir.File("link-to-link.wav"));

  const struct {
    const char* link;
    const char* written;
  } cases[] = {
      {"link.wav", "old.wav"},
      {"link-to-link.wav", "old.wav"},
      {"dangling.wav", "fresh.wav"},
  };
  for (const auto& [link, written] : cases) {
    SCOPED_TRACE(link);
    if (std::string(link) == "dangling.wav") fs::create_directory(dir.File("nowhere"));
    WriteAudioFile(SpeechLike(0.2), kWav, 0, dir.File(link));
    EXPECT_TRUE(fs::is_symlink(dir.File(link)));
    EXPECT_EQ(test_support::ProbeFile(dir.File(written)).container, "wav");
  }
  // Nothing else appeared: no temporary file, no file in place of a link.
  EXPECT_EQ(dir.Entries(),
            (std::vector<std::string>{"dangling.wav", "fresh.wav", "link-to-link.wav", "link.wav",
                                      "nowhere", "old.wav"}));
}

TEST(OutputFile, AReplacedFileKeepsItsModeAndOwner) {
  TempFolder dir;
  const std::string path = dir.File("kept.mp3");
  WriteBytes(path, {1, 2, 3});
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const bool can_chown = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (can_chown) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  }
  // A second name of the same file keeps the old content: only the target's name moves.
  ASSERT_EQ(::link(path.c_str(), dir.File("second-name").c_str()), 0);

  WriteAudioFile(SpeechLike(0.5), kMp3, 0, path);

  const struct stat status = StatOf(path);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  if (can_chown) {
    EXPECT_EQ(status.st_uid, kNobody);
    EXPECT_EQ(status.st_gid, kNobody);
  }
  EXPECT_EQ(test_support::ProbeFile(path).codec, "mp3");
  EXPECT_EQ(ReadBytes(dir.File("second-name")), (Bytes{1, 2, 3}));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"kept.mp3", "second-name"}));
}

// Devices are written in place, so the node stays what it is; one that refuses the bytes is a
// failure. The nodes are private ones in the test's folder, never the system's.
TEST(OutputFile, DevicesAreWrittenInPlace) {
  TempFolder dir;
  const std::string null_node = dir.File("null");
  const std::string full_node = dir.File("full");
  if (::mknod(null_node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      ::mknod(full_node.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make device nodes here: " << ErrorText(errno);
  }
  for (int code : {0, 1, 2, 3}) {
    SCOPED_TRACE(code);
    WriteAudioFile(SpeechLike(0.5), code, 0, null_node);
    EXPECT_TRUE(S_ISCHR(StatOf(null_node).st_mode));
    try {
      WriteAudioFile(SpeechLike(0.5), code, 0, full_node);
      ADD_FAILURE() << "a full device took the audio";
    } catch (const EngineError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Cannot write " + full_node + ": No space left on device");
    }
    EXPECT_TRUE(S_ISCHR(StatOf(full_node).st_mode));
  }
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"full", "null"}));
}

TEST(OutputFile, AFifoIsWrittenInPlaceAndOneNobodyReadsFailsAtOnce) {
  TempFolder dir;
  const std::string fifo = dir.File("pipe.ogg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    WriteAudioFile(SpeechLike(0.5), 3, 0, fifo);
    ADD_FAILURE() << "wrote to a FIFO without a reader";
  } catch (const EngineError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot write " + fifo + ": No such device or address");
  }

  // With a reader the stream arrives whole: what it read decodes as the file would.
  auto reader = std::async(std::launch::async, [&] {
    Fd fd(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
    Bytes bytes;
    std::uint8_t chunk[4096];
    for (ssize_t got; (got = ::read(fd.Get(), chunk, sizeof chunk)) > 0;) {
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
  });
  // The writer opens without waiting, so it must find the reader already there.
  for (int i = 0; i < 500; ++i) {
    try {
      WriteAudioFile(SpeechLike(1.0), 3, 0, fifo);
      break;
    } catch (const EngineError&) {
      ::usleep(10000);
    }
  }
  WriteBytes(dir.File("read.ogg"), reader.get());
  EXPECT_NEAR(test_support::ProbeFile(dir.File("read.ogg")).decoded_seconds, 1.0, 0.1);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(OutputFile, ATargetThatStopsTakingDataFailsTheWriteOnceItsTimeIsUp) {
  TempFolder dir;
  const std::string fifo = dir.File("stuck.mp3");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that holds the FIFO open and never reads: its buffer fills, and then nothing moves.
  Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  OutputFile output(fifo, std::chrono::milliseconds(300));
  const Bytes megabyte(1 << 20, 0x55);
  try {
    output.Write(megabyte);
    ADD_FAILURE() << "a megabyte went into a FIFO that nobody reads";
  } catch (const EngineError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot write " + fifo + ": it took nothing for 300 ms");
  }
  EXPECT_TRUE(output.failed());
}

// A terminal that nobody reads drops what overflows, but wakes no writer when it has room
// again: a writer that waits for the wake-up would wait its whole stall time for each few
// kilobytes it writes.
TEST(OutputFile, ATerminalWithoutAReaderTakesTheWriteWithoutHoldingIt) {
  if (Fd probe(::open("/dev/ptmx", O_WRONLY | O_NOCTTY | O_CLOEXEC)); !probe) {
    GTEST_SKIP() << "no /dev/ptmx here";
  }
  auto writing = std::async(std::launch::async, [] {
    OutputFile output("/dev/ptmx", std::chrono::minutes(1));
    output.Write(Bytes(256 << 10, 'x'));
    output.Commit();
  });
  ASSERT_EQ(writing.wait_for(std::chrono::seconds(50)), std::future_status::ready)
      << "256 KiB took more than 50 s";
  writing.get();
}

TEST(OutputFile, AFolderOrAnEndlessLinkIsRefusedBeforeAnythingIsWritten) {
  TempFolder dir;
  fs::create_directory(dir.File("folder"));
  fs::create_symlink("loop-b", dir.File("loop-a"));
  fs::create_symlink("loop-a", dir.File("loop-b"));
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {{"folder", "Is a directory"}, {"loop-a", "Too many levels of symbolic links"}};
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    try {
      OutputFile output(dir.File(name));
      ADD_FAILURE() << "opened";
    } catch (const EngineError& error) {
      EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"folder", "loop-a", "loop-b"}));
}

}  // namespace
}  // namespace quellorn::engine
