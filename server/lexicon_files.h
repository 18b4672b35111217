#pragma once

// The pronunciation lexicons of the operator: the W3C PLS 1.0 files (*.pls) of the folder that
// strings.ini's [Lexicon] section names, read once when the server starts, which the window
// neither reads nor writes.
//
//   [Lexicon]
//   Folder=/etc/quellorn/lexicons/
//
// A file that cannot be used is left out with a line saying which, where and why; the others
// are used. Each lexeme's pronunciation is turned here into what each synthesizer takes, so a
// symbol without a sound is the file's fault, told at start, not a conversion's. The files go
// one at a time into the one table that every voice worker maps (engine::LexiconTable), so that
// neither the server nor a worker holds them whole. Free functions, safe from any thread (Qt's
// XML reader, one per call).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "engine/synthesis/lexicon.h"

namespace quellorn {

class TIniFile;

inline constexpr std::string_view kLexiconSection = "Lexicon";

// The folder that [Lexicon] Folder= names, a relative one taken from `base_folder` (ending in
// "/"); empty when there is none.
std::string ConfiguredLexiconFolder(const TIniFile& file, const std::string& base_folder);

// Why a lexicon cannot be used, and the line of the file where that shows.
class LexiconError : public Exception {
 public:
  LexiconError(std::int64_t line, const std::string& reason) : Exception(reason), line_(line) {}
  std::int64_t Line() const { return line_; }

 private:
  std::int64_t line_;
};

// One PLS document's lexicon. Throws LexiconError.
engine::Lexicon ParseLexicon(std::string_view document);

// How large a folder's files may be: each, and all that are read together. A million lexemes
// of a word or two each take some 70 MB of files, and the table that the workers share about as
// much.
struct LexiconLimits {
  std::int64_t file_bytes = std::int64_t{16} << 20;
  std::int64_t total_bytes = std::int64_t{256} << 20;
};

struct LexiconFolder {
  engine::LexiconTable table;      // the lexicons, in the order of their files' names
  std::vector<std::string> files;  // the files they came from
  std::size_t lexemes = 0;
  // One line for each file left out, one for all the files past the total, or one for a folder
  // that cannot be read:
  // "The pronunciation lexicon /etc/quellorn/lexicons/a.pls, line 7, is not used: ...".
  std::vector<std::string> problems;
};

// Every *.pls file of the folder, by name, until the files read would pass the total: that file
// and every one after it are left out, with one line. Throws engine::EngineError when the table
// cannot be made (no memory for it).
LexiconFolder ReadLexiconFolder(const std::string& folder, const LexiconLimits& limits = {});

}  // namespace quellorn
