// A WAV file past 4 GiB, which the 32-bit sizes of a plain WAV header cannot describe. Slow and
// large (some 4.3 GB written and read back), so a test program of its own, labelled "long".

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "encoding_test_support.h"
#include "engine/encoding/audio_writer.h"
#include "engine/encoding/wave_formats.h"

namespace quellorn::engine {
namespace {

std::int32_t WaveFormatIndex(const std::string& name) {
  const std::vector<WaveFormat>& formats = WaveFormatsFor(0);
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (formats[i].name == name) return static_cast<std::int32_t>(i);
  }
  ADD_FAILURE() << "no WAV quality " << name;
  return 0;
}

TEST(LongWav, PastFourGibibytesTheFileIsRf64WithItsTrueLength) {
  test_support::TempFolder dir;
  struct statvfs space {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &space), 0);
  if (static_cast<double>(space.f_bavail) * space.f_frsize < 6e9) {
    GTEST_SKIP() << "needs 6 GB free under " << dir.path();
  }
  // Silence at 48 kHz 16 bit mono needs no resampling: 2^31 samples are 4 GiB of data, and one
  // second more takes the file past what 32 bits count.
  constexpr int kRate = 48000;
  constexpr std::int64_t kSamples = (std::int64_t{1} << 31) + kRate;
  const std::string path = dir.File("long.wav");
  {
    AudioWriter writer(kRate, 0, WaveFormatIndex("48 kHz 16 bit mono"), path);
    const std::vector<std::int16_t> silence(1 << 20);
    for (std::int64_t done = 0; done < kSamples;) {
      auto take = static_cast<std::size_t>(std::min<std::int64_t>(kSamples - done, 1 << 20));
      writer.Write({silence.data(), take});
      done += static_cast<std::int64_t>(take);
    }
    writer.Finish();
  }

  char riff[4] = {};
  std::ifstream(path, std::ios::binary).read(riff, sizeof riff);
  EXPECT_EQ(std::string(riff, 4), "RF64");
  test_support::Probe probe = test_support::ProbeFile(path);
  EXPECT_EQ(probe.container, "wav");
  EXPECT_EQ(probe.sample_rate, kRate);
  EXPECT_EQ(probe.decoded_samples, kSamples);
}

}  // namespace
}  // namespace quellorn::engine
