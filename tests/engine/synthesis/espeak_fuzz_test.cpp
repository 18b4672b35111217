// A structured fuzzer over the real eSpeak NG in its sandboxed worker: texts and SSML documents
// built from the pieces that have crashed eSpeak NG before (initials, abbreviations, every kind
// of punctuation between them, soft and zero-width characters, letters beyond ASCII, entities,
// tags, aliases, long tokens), spoken one after another. A worker that dies is a finding: the
// input is written under the test's temporary folder, to be kept in espeak_findings/ as a
// regression case, which every run speaks first.
//
// QUELLORN_ESPEAK_FUZZ_RUNS sets how many inputs (200 unless given), QUELLORN_ESPEAK_FUZZ_SEED
// the seed: a fixed one unless given, so that CI speaks the same inputs every time; "random"
// draws a fresh one, which the test prints.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "engine/engine_error.h"
#include "engine/synthesis/synthesis_pool.h"
#include "tests/engine/synthesis/pool_voices.h"
#include "tests/support/built_programs.h"

namespace quellorn::engine {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPieces[] = {
    "a",
    "b",
    "A",
    "\xCE\xB1",
    "\xD0\xB1",
    "\xE0\xA4\x95",
    "\xE1\xB8\x81",
    "\xF0\x9D\x90\x9A",
    ".",
    ".",
    ".",
    ".",
    ".",
    ",",
    " ",
    "  ",
    "\n",
    "\xC2\xAD",
    "\xE2\x80\x8C",
    "\xE2\x80\x8B",
    "1",
    "%",
    "-",
    "'",
    "_",
    "\xE2\x80\xA6",
    "?",
    "\t",
    "xy",
    ";",
    "\xE2\x80\x93",
    "\xE3\x80\x82",
    "!",
    "$",
    "e.g. ",
    "U.S.A.",
    "\xC2\xA0",
    "\x08",
};
constexpr const char* kSsmlPieces[] = {
    "&#46;",
    "&#x61;",
    "&#173;",
    "&amp;",
    "<b></b>",
    "<break/>",
    "<emphasis>",
    "</emphasis>",
    "<sub alias=\"a.a.a.a.\">x</sub>",
    "<say-as interpret-as=\"characters\">abc</say-as>",
    "<!-- c -->",
    "<break time=\"1ms\"/>",
};
constexpr const char* kLongTokens[] = {"b", "\xC3\xA9", "1", "%", "\xCE\xB1", "1.", "b.", ",b"};

struct Input {
  std::string text;
  bool ssml = false;
};

Input MakeInput(std::mt19937& random) {
  auto pick = [&](std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
  };
  Input input;
  input.ssml = pick(3) == 0;
  const std::size_t length = 150 + pick(450);
  for (std::size_t i = 0; i < length; ++i) {
    if (input.ssml && pick(6) == 0) {
      input.text += kSsmlPieces[pick(std::size(kSsmlPieces))];
    } else {
      input.text += kPieces[pick(std::size(kPieces))];
    }
    if (pick(400) == 0) {
      const char* token = kLongTokens[pick(std::size(kLongTokens))];
      for (std::size_t n = 60 + pick(140); n > 0; --n) input.text += token;
    }
  }
  if (input.ssml) input.text = "<speak>" + input.text + "</speak>";
  return input;
}

class EspeakFuzzTest : public ::testing::Test {
 protected:
  EspeakFuzzTest() {
    SynthesisOptions options;
    options.worker_program = test_support::BuiltProgramsFolder() + "/" + kVoiceWorkerProgram;
    options.max_workers = 2;
    options.stall_timeout = std::chrono::seconds(60);
    pool_ = std::make_unique<SynthesisPool>(options);
    voice_ = FindVoice(*pool_, "gmw/en-US");
  }

  // The reason the worker failed on the input, or "" when it spoke it.
  std::string Failure(const Input& input) {
    const std::u16string text = ToUtf16(input.text);
    try {
      if (input.ssml) {
        pool_->SynthesizeSsml(voice_, 0, text, {}, {});
      } else {
        pool_->Synthesize(voice_, 0, text, {}, {});
      }
    } catch (const EngineError& error) {
      return error.what();
    }
    return "";
  }

  std::unique_ptr<SynthesisPool> pool_;
  std::int32_t voice_ = 0;
};

TEST_F(EspeakFuzzTest, EveryFindingKeptIsSpoken) {
  const fs::path findings =
      fs::path(QUELLORN_SOURCE_DIR) / "tests/engine/synthesis/espeak_findings";
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(findings)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    const Input input{content.str(), entry.path().extension() == ".ssml"};
    EXPECT_EQ(Failure(input), "") << entry.path();
    ++kept;
  }
  EXPECT_GT(kept, 0);
}

TEST_F(EspeakFuzzTest, NoStructuredInputEndsTheWorker) {
  const char* runs_setting = std::getenv("QUELLORN_ESPEAK_FUZZ_RUNS");
  const char* seed_setting = std::getenv("QUELLORN_ESPEAK_FUZZ_SEED");
  const int runs = runs_setting != nullptr ? std::atoi(runs_setting) : 200;
  constexpr std::uint32_t kFixedSeed = 1818935171;
  const std::string seed_text = seed_setting != nullptr ? seed_setting : "";
  const std::uint32_t seed =
      seed_text.empty() ? kFixedSeed
      : seed_text == "random"
          ? std::random_device()()
          : static_cast<std::uint32_t>(std::strtoul(seed_text.c_str(), nullptr, 10));
  std::cout << "espeak fuzz: seed " << seed << ", " << runs << " inputs\n";
  std::mt19937 random(seed);
  for (int run = 0; run < runs; ++run) {
    const Input input = MakeInput(random);
    const std::string failure = Failure(input);
    if (failure.empty()) continue;
    const fs::path kept =
        fs::temp_directory_path() / ("espeak-finding-" + std::to_string(seed) + "-" +
                                     std::to_string(run) + (input.ssml ? ".ssml" : ".txt"));
    std::ofstream(kept, std::ios::binary) << input.text;
    ADD_FAILURE() << failure << " (input kept in " << kept << ")";
  }
}

}  // namespace
}  // namespace quellorn::engine
