/*
 * Checks the lists of qualities that WaveFormatsFor gives for the audio format codes 0 to 3. A
 * quality is chosen by its position in its list, so the order matters, and the first entry gets a
 * test of its own. The other tests cover codes without a list, names, the full range of WAV
 * settings and the limits on compressed formats.
 */
#include "engine/encoding/wave_formats.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quellorn::engine {
namespace {

TEST(WaveFormats, CodesOutsideTheFourHaveNoQualities) {
  // The values lie just outside 0 to 3 on both sides and at the ends of the 32-bit range, where an
  // unchecked index would reach outside the lists.
  for (std::int32_t code : {-1, 4, 5, 1000, INT32_MIN, INT32_MAX}) {
    EXPECT_TRUE(WaveFormatsFor(code).empty()) << code;
  }
}

TEST(WaveFormats, FirstQualityOfEachSuitsSpeechAt22kHz) {
  const struct {
    AudioFormat format;
    std::string first_name;
  } cases[] = {
      {AudioFormat::kWav, "22 kHz 16 bit mono"},
      {AudioFormat::kMp3, "MP3 64 kbps 22 kHz mono"},
      {AudioFormat::kWma, "WMA 32 kbps 22 kHz mono"},
      {AudioFormat::kOgg, "OGG quality 3 22 kHz mono"},
  };
  for (const auto& [format, first_name] : cases) {
    // The cast ties the enumerators to the numeric codes: renumbering one would pick another
    // format's list and fail on the name.
    const auto& formats = WaveFormatsFor(static_cast<std::int32_t>(format));
    // Has to stop the test, since front() on an empty list is undefined.
    ASSERT_FALSE(formats.empty());
    EXPECT_EQ(formats.front().name, first_name);
    EXPECT_EQ(formats.front().sample_rate, 22050);
    EXPECT_EQ(formats.front().channels, 1);
  }
}

// A person picks from these names in a list whose entries are joined with "|".
TEST(WaveFormats, NamesAreDistinctAndFitInAList) {
  for (std::int32_t code = 0; code <= 3; ++code) {
    // A fresh set for each code: names must differ within one list, while two formats may share
    // one.
    std::set<std::string> names;
    for (const WaveFormat& format : WaveFormatsFor(code)) {
      EXPECT_EQ(format.name.find('|'), std::string::npos) << format.name;
      EXPECT_FALSE(format.name.empty());
      EXPECT_TRUE(names.insert(format.name).second) << "twice: " << format.name;
    }
  }
}

TEST(WaveFormats, WavCoversEveryRateDepthAndChannelCount) {
  // Collects what is offered and then asks for 7 * 2 * 2 = 28 combinations. Further entries, or a
  // combination listed twice, would still pass.
  std::set<std::tuple<int, int, int>> offered;
  for (const WaveFormat& format : WaveFormatsFor(0)) {
    offered.insert({format.sample_rate, format.bits_per_sample, format.channels});
  }
  for (int rate : {8000, 11025, 16000, 22050, 32000, 44100, 48000}) {
    for (int bits : {8, 16}) {
      for (int channels : {1, 2}) {
        EXPECT_TRUE(offered.count({rate, bits, channels}))
            << rate << " " << bits << " " << channels;
      }
    }
  }
}

TEST(WaveFormats, CompressedQualitiesStayWithinWhatTheirUsersAccept) {
  for (const WaveFormat& format : WaveFormatsFor(1)) {  // MP3 feeds SWF
    // Any other rate would offer an MP3 that ConvertMp3ToSwf refuses, as it does 48000 Hz.
    EXPECT_TRUE(format.sample_rate == 11025 || format.sample_rate == 22050 ||
                format.sample_rate == 44100)
        << format.name;
  }
  for (const WaveFormat& format : WaveFormatsFor(2)) {  // wmav2's limits
    EXPECT_GE(format.bit_rate, 24000) << format.name;
    EXPECT_LE(format.sample_rate, 48000) << format.name;
  }
  // A set counts different quality values, so entries that differ in rate or channels alone do not
  // add to the three required.
  std::set<int> vorbis_qualities;
  for (const WaveFormat& format : WaveFormatsFor(3)) vorbis_qualities.insert(format.vorbis_quality);
  EXPECT_GE(vorbis_qualities.size(), 3u);
}

}  // namespace
}  // namespace quellorn::engine
