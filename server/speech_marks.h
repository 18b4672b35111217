#pragma once

// Speech marks and captions: for a conversion that asks for them, two files beside its audio
// file, each put in place whole or not at all once the audio is complete.
//   <audio>.json  one JSON object a line for every sentence, word and SSML mark, in the order
//                 heard: {"time":370,"type":"word","start":5,"end":9,"value":"Mary"}, time in
//                 milliseconds of the audio file as it decodes from its start, start and end
//                 byte offsets in the text file as it was read (in an HTML document's visible
//                 text as UTF-8, for an HTML document).
//   <audio>.vtt   WebVTT captions: a cue per sentence, from when it is heard to when the next one
//                 is, each later word's start as a timestamp tag, so that an HTML <track> can
//                 show the word being heard.
// A request asks with the query item marks=1 (marks=0 for none); one that says nothing takes
// [Marks] Write= from strings.ini, 0 unless the operator sets it. Marks go only beside a regular
// file. A failed conversion leaves the audio file and both marks files as they were. One object
// serves one conversion on one thread.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_file.h"
#include "common/text_encoding.h"
#include "server/tc_text_to_speech.h"

namespace quellorn {

inline constexpr std::string_view kMarksSection = "Marks";

// [Marks] Write= of the settings file: whether a request that says nothing asks for marks.
bool MarksByDefault(const std::string& settings_file);

// Whether marks can go beside `audio_path`: nothing stands there yet, or a regular file does
// (through its symbolic links). A device or FIFO takes its audio without them.
bool MarksCanGoBeside(const std::string& audio_path);

// Where the UTF-8 byte offsets of a text file's text, its lines joined as JoinTextLines joins
// them, fall in the file itself. Made from the file's text as decoded (before the join), how it
// was encoded, and the bytes before it (a byte-order mark). Walks on from the offset asked for
// last: offsets asked for in ascending order cost one pass over the text in all.
class TextFileOffsets {
 public:
  TextFileOffsets(std::string_view decoded, TextEncoding encoding, std::size_t lead);
  std::size_t FileOffset(std::size_t joined);

 private:
  void Step();
  std::size_t FileBytes(std::size_t utf8_bytes) const;

  std::string_view decoded_;
  TextEncoding encoding_;
  std::size_t lead_;
  // Where the walk stands: in the decoded text, the joined text and the file.
  std::size_t decoded_at_ = 0;
  std::size_t joined_at_ = 0;
  std::size_t file_at_ = 0;
};

// A text file's text as it was read, for the marks' offsets: `decoded` must outlive the object.
struct MarkedText {
  std::string_view decoded;
  TextEncoding encoding = TextEncoding::kUtf8;
  std::size_t lead = 0;
};

class SpeechMarksFiles {
 public:
  // Before a word is spoken: checks every file the conversion will write (the audio file as the
  // engine will, both marks files' names and what stands at them), opens both marks files'
  // temporary forms beside `audio_path`, and keeps the older audio file so that a failure can put
  // it back. Throws Exception when any of them cannot be written, an audio file that is no
  // regular file included (MarksCanGoBeside).
  SpeechMarksFiles(const std::string& audio_path, const MarkedText& text);
  ~SpeechMarksFiles();
  SpeechMarksFiles(const SpeechMarksFiles&) = delete;
  SpeechMarksFiles& operator=(const SpeechMarksFiles&) = delete;

  // Takes the conversion's marks as they come; a failure to write is kept for Keep, since the
  // engine's event must not fail.
  void Add(const SpeechMark& mark);
  // After the conversion, its audio file in place: puts both files in place, or throws the first
  // failure with the older audio file put back (the new one removed where none stood).
  void Keep();

 private:
  struct Word {
    int time;
    std::size_t at;  // in the sentence's text
  };
  void WriteJson(const SpeechMark& mark);
  void WriteCue(int end);
  void Write(AtomicFile& file, std::string_view bytes);

  MarkedText text_;
  // One walk for each kind, each in ascending order: sentences, words, marks.
  TextFileOffsets sentence_offsets_;
  TextFileOffsets word_offsets_;
  TextFileOffsets mark_offsets_;
  std::optional<AtomicFile> json_;
  std::optional<AtomicFile> captions_;
  std::optional<PriorVersion> older_audio_;
  std::string json_buffer_;
  std::string captions_buffer_;
  // The sentence whose cue waits for the next one's time, and its words.
  bool sentence_open_ = false;
  SpeechMark sentence_;
  std::vector<Word> words_;
  std::exception_ptr failure_;
};

}  // namespace quellorn
