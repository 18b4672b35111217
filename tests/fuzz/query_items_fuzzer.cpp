// The query string as the request handler takes it apart: SplitQueryString and the reading of
// the items, against a reference model of the key rules, from defaults that the input also
// chooses.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/whole_number.h"
#include "server/conversion_defaults.h"
#include "server/request_handler.h"
#include "tests/fuzz/fuzz_check.h"

namespace quellorn::fuzz {
namespace {

struct Parameters {
  std::string command = "convert";
  std::string text_file_path;
  std::string output_file_path;
  std::int32_t voice_index;
  std::int32_t rate;
  std::int32_t quality_index;
  std::string format_name;
  std::optional<bool> write_marks;

  bool operator==(const Parameters&) const = default;
};

Parameters From(const RequestParameters& p) {
  return {p.command, p.text_file_path, p.output_file_path, p.voice_index,
          p.rate,    p.quality_index,  p.format_name,      p.write_marks};
}

// Items by hand: every piece between ampersands, the last one up to the end.
std::vector<std::string> ReferenceSplit(std::string_view query) {
  std::vector<std::string> items(1);
  for (char c : query) {
    if (c == '&') {
      items.emplace_back();
    } else {
      items.back() += c;
    }
  }
  return items;
}

// The items read in order; the state reached and whether a number stopped the reading.
bool ReferenceRead(const std::vector<std::string>& items, Parameters& p) {
  static constexpr std::string_view kKeys[] = {
      "cmd=", "textfile=", "outputfile=", "voiceidx=", "rate=", "waveformat=", "format="};
  for (const std::string& item : items) {
    // An item whose whole key is "marks" asks for marks, and is no other item.
    if (item.starts_with("marks=")) {
      const std::optional<std::int32_t> marks = ParseWholeNumber(item.substr(6));
      if (!marks) return false;
      p.write_marks = *marks != 0;
      continue;
    }
    std::size_t key = 0;
    while (key < std::size(kKeys) && item.find(kKeys[key]) == std::string::npos) ++key;
    if (key == std::size(kKeys)) continue;
    std::string value = item.substr(item.find(kKeys[key]) + kKeys[key].size());
    std::optional<std::int32_t> number = ParseWholeNumber(value);
    switch (key) {
      case 0:
        p.command = value;
        break;
      case 1:
        p.text_file_path = value;
        break;
      case 2:
        p.output_file_path = value;
        break;
      case 3:
      case 4:
      case 5:
        if (!number) return false;
        (key == 3 ? p.voice_index : key == 4 ? p.rate : p.quality_index) = *number;
        break;
      default:
        for (char& c : value) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
        }
        p.format_name = value;
    }
  }
  return true;
}

std::int32_t ReferenceCode(std::string_view name) {
  if (name == "WAV") return 0;
  if (name == "WMA") return 2;
  if (name == "OGG") return 3;
  return 1;
}

}  // namespace
}  // namespace quellorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellorn::fuzz::Check;
  namespace fuzz = quellorn::fuzz;
  FuzzedDataProvider input(data, size);
  quellorn::ConversionDefaults defaults;
  defaults.voice_index = input.ConsumeIntegral<std::int32_t>();
  defaults.rate = input.ConsumeIntegral<std::int32_t>();
  defaults.quality_index = input.ConsumeIntegral<std::int32_t>();
  defaults.format_name = input.ConsumeRandomLengthString(8);
  std::string query = input.ConsumeRemainingBytesAsString();

  std::vector<std::string> items = quellorn::SplitQueryString(query);
  Check(items == fuzz::ReferenceSplit(query), "SplitQueryString cuts at every ampersand");

  quellorn::RequestParameters parameters(defaults);
  fuzz::Parameters expected = fuzz::From(parameters);
  Check(expected == fuzz::Parameters{"convert", "", "", defaults.voice_index, defaults.rate,
                                     defaults.quality_index, defaults.format_name, std::nullopt},
        "parameters start from the defaults");
  bool completes = fuzz::ReferenceRead(items, expected);
  try {
    quellorn::ReadQueryItems(items, parameters);
    Check(completes, "every item is read when every number parses");
  } catch (const quellorn::EConvertError&) {
    Check(!completes, "only a number that does not parse stops the reading");
  }
  Check(fuzz::From(parameters) == expected, "the items set what the model sets, up to a failure");
  Check(quellorn::AudioFormatCodeOf(parameters.format_name) ==
            fuzz::ReferenceCode(parameters.format_name),
        "the format name gives its code");
  return 0;
}
