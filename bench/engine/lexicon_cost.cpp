// Prints what a 1,000-entry pronunciation lexicon adds to one conversion of text_20k.txt, in this
// process, against the synthesis itself: the words of the text matched against the lexicon and
// what eSpeak NG is given made with the matches, against that synthesis by eSpeak NG's English
// voice; and the same matching against Flite's kal16 speaking the text with the matches. The
// lexicon holds half aliases, half IPA phonemes, and (second figure) 50 of the text's words; the
// last figures are those of a lexicon of 1,000,000 lexemes with the same 50.
//
//   lexicon_cost [corpus folder] [repetitions]
//
// Medians of the repetitions, the runs alternating. Goal: the lexicon's part at most 5%.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/engine/bench_timing.h"
#include "common/text.h"
#include "engine/synthesis/lexicon.h"
#include "engine/synthesis/phonetic_alphabets.h"
#include "engine/synthesis/worker/espeak_input.h"
#include "engine/synthesis/worker/espeak_synthesizer.h"
#include "engine/synthesis/worker/flite_synthesizer.h"
#include "engine/text/sentences.h"

namespace quellorn::engine {
namespace {

class Discard : public SpeechOutput {
 public:
  void EventFound(const SynthesisEvent&) override {}
  void AudioMade(const std::int16_t*, std::size_t) override {}
};

// The text's most common words of more than three letters.
std::vector<std::u16string> CommonWords(std::u16string_view text, std::size_t count) {
  std::map<std::u16string, int> seen;
  for (const Sentence& sentence : SplitSentences(text)) {
    for (const TextSpan& word : sentence.words) {
      if (word.length > 3) ++seen[std::u16string(text.substr(word.start, word.length))];
    }
  }
  std::vector<std::pair<int, std::u16string>> ranked;
  for (const auto& [word, times] : seen) ranked.emplace_back(-times, word);
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::u16string> words;
  for (std::size_t i = 0; i < ranked.size() && i < count; ++i) words.push_back(ranked[i].second);
  return words;
}

Lexicon Lexemes(std::size_t count, const std::vector<std::u16string>& words_of_the_text) {
  const std::u32string tomato = ToIpa("təˈmɑːtoʊ", PhoneticAlphabet::kIpa);
  Lexicon lexicon{"en", {}};
  for (std::size_t i = 0; i < count; ++i) {
    Lexeme lexeme;
    lexeme.graphemes.push_back(i < words_of_the_text.size() ? words_of_the_text[i]
                                                            : ToUtf16("Qzx" + std::to_string(i)));
    if (i % 2 == 0) {
      lexeme.pronunciation.kind = Pronunciation::Kind::kPhonemes;
      lexeme.pronunciation.espeak_phonemes = EspeakPhonemes(tomato);
      lexeme.pronunciation.flite_phones = FlitePhones(tomato);
    } else {
      lexeme.pronunciation.alias = u"quite a long alias";
    }
    lexicon.lexemes.push_back(std::move(lexeme));
  }
  return lexicon;
}

int Run(const std::string& corpus, int repetitions) {
  std::ifstream file(corpus + "/text_20k.txt", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  const std::u16string text = ToUtf16(bytes.str());
  if (text.empty()) {
    std::fprintf(stderr, "lexicon_cost: no %s/text_20k.txt\n", corpus.c_str());
    return 2;
  }
  EspeakSynthesizer espeak;
  FliteSynthesizer flite;
  const EspeakInput input;
  Discard discard;
  int missed = 0;
  std::printf("%-24s %-10s %12s %12s %8s\n", "lexicon", "voice", "synthesis", "lexicon's", "share");
  const struct {
    std::size_t lexemes;
    std::size_t used;
    const char* name;
  } figures[] = {
      {1000, 0, "1,000, none in the text"},
      {1000, 50, "1,000, 50 of the text's"},
      {1000000, 50, "1,000,000, 50 of them"},
  };
  for (const auto& figure : figures) {
    const LexiconTable table({Lexemes(figure.lexemes, CommonWords(text, figure.used))});
    const LexiconMatcher matcher(table, {"en-gb"});
    for (const bool with_flite : {false, true}) {
      std::vector<double> synthesis;
      std::vector<double> matching;
      for (int i = 0; i < repetitions; ++i) {
        Clock::time_point start = Clock::now();
        const LexiconMatches matches = matcher.Find(text);
        if (!with_flite) input.Prepare(ToWideText(text), TextMarkup::kNone, matches.All());
        matching.push_back(SecondsSince(start));
        start = Clock::now();
        if (with_flite) {
          flite.Speak("kal16", 0, text, matches.All(), discard);
        } else {
          espeak.Speak("gmw/en", 0, text, text.size(), TextMarkup::kNone, matches.All(), discard);
        }
        synthesis.push_back(SecondsSince(start));
      }
      const double share = Median(matching) / Median(synthesis);
      const bool ok = share <= 0.05;
      missed += ok ? 0 : 1;
      std::printf("%-24s %-10s %11.3fs %11.6fs %7.3f%%  (goal 5%%) %s\n", figure.name,
                  with_flite ? "kal16" : "eSpeak NG", Median(synthesis), Median(matching),
                  share * 100, ok ? "ok" : "MISSED");
    }
  }
  std::printf("medians of %d runs of text_20k.txt, synthesis into nothing, in one process\n",
              repetitions);
  return missed > 0 ? 1 : 0;
}

}  // namespace
}  // namespace quellorn::engine

int main(int argc, char** argv) {
  const std::string usage =
      "Usage: lexicon_cost [corpus folder] [repetitions]\n"
      "  corpus folder: holds text_20k.txt (default: " QUELLORN_CORPUS_DIR
      ")\n  repetitions: runs of each figure, whose median it prints, above 0 (default: 5)\n";
  const auto usage_error = [&usage](const std::string& message) {
    std::fprintf(stderr, "lexicon_cost: %s\n%s", message.c_str(), usage.c_str());
    return 2;
  };
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  for (const std::string& argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      std::fputs(usage.c_str(), stdout);
      return 0;
    }
    if (argument.starts_with("-")) return usage_error("unknown option " + argument);
  }
  if (arguments.size() > 2) return usage_error("too many arguments");
  const std::string corpus = !arguments.empty() ? arguments[0] : QUELLORN_CORPUS_DIR;
  if (!std::ifstream(corpus + "/text_20k.txt")) {
    return usage_error("no " + corpus + "/text_20k.txt");
  }
  const int repetitions = arguments.size() > 1 ? std::atoi(arguments[1].c_str()) : 5;
  if (repetitions <= 0) return usage_error("the repetitions must be above 0");
  return quellorn::engine::Run(corpus, repetitions);
}
