#include "server/speech_marks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/error_text.h"
#include "common/errors.h"
#include "common/symbolic_link.h"
#include "platform/com/text_to_speech.h"
#include "platform/ini/ini_file.h"

namespace quellorn {
namespace {

// Written out in pieces of about this size, so that a long text's marks are never held whole.
constexpr std::size_t kWriteSize = 64 << 10;

// The bytes of the UTF-8 sequence that `lead` begins.
std::size_t SequenceLength(char lead) {
  const auto byte = static_cast<unsigned char>(lead);
  if (byte < 0x80) return 1;
  if (byte >= 0xF0) return 4;
  if (byte >= 0xE0) return 3;
  return 2;
}

const char* TypeName(int type) {
  switch (type) {
    case com::kMarkSentence:
      return "sentence";
    case com::kMarkSsml:
      return "ssml";
    default:
      return "word";
  }
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

// "00:01:02.345".
std::string CueTime(int milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", milliseconds / 3600000,
                milliseconds / 60000 % 60, milliseconds / 1000 % 60, milliseconds % 1000);
  return text;
}

// A cue's text: markup characters escaped, and line breaks, which would end the cue, as blanks.
void AppendCueText(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else {
      out += c;
    }
  }
}

Exception CannotWrite(const std::string& path, int error_number) {
  return Exception("Cannot write " + path + ": " + ErrorText(error_number));
}

// Runs one step of writing `path`; the system's failure becomes the message a person reads.
template <class Step>
void Writing(const std::string& path, Step&& step) {
  try {
    step();
  } catch (const std::system_error& error) {
    throw CannotWrite(path, error.code().value());
  }
}

// What stands at a path that is neither a regular file nor a folder, for a message.
const char* KindOf(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

// The file the engine will write for `audio_path`, its symbolic links followed, checked before
// the marks files as the engine will check it: a name too long for both is told of as the
// audio's.
std::string CheckedAudioFile(const std::string& audio_path) {
  std::optional<std::string> followed = FollowLinks(audio_path);
  if (!followed) throw CannotWrite(audio_path, errno);
  struct stat status {};
  if (::lstat(followed->c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
      !S_ISDIR(status.st_mode)) {
    throw Exception("Cannot write marks for " + audio_path + ": it is " + KindOf(status.st_mode) +
                    ", not a regular file");
  }
  // Opened and discarded: the folder, the name and what stands there, as the engine opens it.
  Writing(audio_path, [&] { const AtomicFile audio(*followed, 0666); });
  return *std::move(followed);
}

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

bool MarksByDefault(const std::string& settings_file) {
  return TIniFile(settings_file).ReadInteger(kMarksSection, "Write", 0) != 0;
}

bool MarksCanGoBeside(const std::string& audio_path) {
  std::optional<std::string> followed = FollowLinks(audio_path);
  struct stat status {};
  // A path that fails here fails the engine too, which says why.
  return !followed || ::lstat(followed->c_str(), &status) != 0 || S_ISREG(status.st_mode);
}

TextFileOffsets::TextFileOffsets(std::string_view decoded, TextEncoding encoding, std::size_t lead)
    : decoded_(decoded), encoding_(encoding), lead_(lead), file_at_(lead) {}

std::size_t TextFileOffsets::FileBytes(std::size_t utf8_bytes) const {
  switch (encoding_) {
    case TextEncoding::kUtf16LittleEndian:
    case TextEncoding::kUtf16BigEndian:
      return utf8_bytes == 4 ? 4 : 2;
    case TextEncoding::kWindows1252:
      return 1;
    case TextEncoding::kUtf8:
      break;
  }
  return utf8_bytes;
}

void TextFileOffsets::Step() {
  const char c = decoded_[decoded_at_];
  if (c == '\r' || c == '\n') {
    // Every line end, CR LF, CR or LF, became CR LF.
    const bool crlf =
        c == '\r' && decoded_at_ + 1 < decoded_.size() && decoded_[decoded_at_ + 1] == '\n';
    const std::size_t characters = crlf ? 2 : 1;
    decoded_at_ += characters;
    joined_at_ += 2;
    file_at_ += characters * FileBytes(1);
    return;
  }
  const std::size_t length = std::min(SequenceLength(c), decoded_.size() - decoded_at_);
  decoded_at_ += length;
  joined_at_ += length;
  file_at_ += FileBytes(length);
}

std::size_t TextFileOffsets::FileOffset(std::size_t joined) {
  if (joined < joined_at_) {
    decoded_at_ = 0;
    joined_at_ = 0;
    file_at_ = lead_;
  }
  while (decoded_at_ < decoded_.size()) {
    const std::size_t decoded_before = decoded_at_;
    const std::size_t joined_before = joined_at_;
    const std::size_t file_before = file_at_;
    Step();
    if (joined_at_ > joined) {
      // Within a character or a line end: where it begins.
      decoded_at_ = decoded_before;
      joined_at_ = joined_before;
      file_at_ = file_before;
      break;
    }
  }
  return file_at_;
}

SpeechMarksFiles::SpeechMarksFiles(const std::string& audio_path, const MarkedText& text)
    : text_(text),
      sentence_offsets_(text.decoded, text.encoding, text.lead),
      word_offsets_(text.decoded, text.encoding, text.lead),
      mark_offsets_(text.decoded, text.encoding, text.lead) {
  const std::string audio = CheckedAudioFile(audio_path);
  for (auto [file, suffix] : {std::pair{&json_, ".json"}, std::pair{&captions_, ".vtt"}}) {
    const std::string path = audio_path + suffix;
    std::optional<AtomicFile>& opened = *file;
    // 0666 as for the audio file: the umask decides who may read them.
    Writing(path, [&] { opened.emplace(path, 0666); });
  }
  older_audio_.emplace(audio);
  captions_buffer_ = "WEBVTT\n";
}

SpeechMarksFiles::~SpeechMarksFiles() = default;

void SpeechMarksFiles::Write(AtomicFile& file, std::string_view bytes) {
  Writing(file.target(), [&] { file.Write(bytes); });
}

void SpeechMarksFiles::WriteJson(const SpeechMark& mark) {
  auto start = static_cast<std::size_t>(std::max(mark.start, 0));
  auto end = static_cast<std::size_t>(std::max(mark.end, mark.start));
  if (!mark.visible) {
    TextFileOffsets& offsets = mark.type == com::kMarkSentence ? sentence_offsets_
                               : mark.type == com::kMarkWord   ? word_offsets_
                                                               : mark_offsets_;
    start = offsets.FileOffset(start);
    end = offsets.FileOffset(end);
  }
  json_buffer_ += R"({"time":)" + std::to_string(mark.time) + R"(,"type":")" + TypeName(mark.type) +
                  R"(","start":)" + std::to_string(start) + R"(,"end":)" + std::to_string(end) +
                  R"(,"value":)";
  AppendJsonString(json_buffer_, mark.value);
  json_buffer_ += "}\n";
  if (json_buffer_.size() >= kWriteSize) {
    Write(*json_, json_buffer_);
    json_buffer_.clear();
  }
}

void SpeechMarksFiles::WriteCue(int end) {
  if (!sentence_open_) return;
  sentence_open_ = false;
  const int start = sentence_.time;
  const std::string_view text = Trimmed(sentence_.value);
  // A cue must end after it starts, and say something.
  if (end <= start || text.empty()) return;
  const auto skipped = static_cast<std::size_t>(text.data() - sentence_.value.data());
  captions_buffer_ += "\n" + CueTime(start) + " --> " + CueTime(end) + "\n";
  std::size_t written = 0;
  for (const Word& word : words_) {
    // A timestamp must fall inside its cue, after its start; the first word's is the cue's own.
    if (word.at < skipped || word.at - skipped < written || word.at - skipped > text.size() ||
        word.time <= start || word.time >= end) {
      continue;
    }
    AppendCueText(captions_buffer_, text.substr(written, word.at - skipped - written));
    captions_buffer_ += "<" + CueTime(word.time) + ">";
    written = word.at - skipped;
  }
  AppendCueText(captions_buffer_, text.substr(written));
  captions_buffer_ += "\n";
  words_.clear();
  if (captions_buffer_.size() >= kWriteSize) {
    Write(*captions_, captions_buffer_);
    captions_buffer_.clear();
  }
}

void SpeechMarksFiles::Add(const SpeechMark& mark) {
  if (failure_) return;
  try {
    switch (mark.type) {
      case com::kMarkEnd:
        WriteCue(mark.time);
        return;
      case com::kMarkSentence:
        WriteCue(mark.time);
        sentence_open_ = true;
        sentence_ = mark;
        words_.clear();
        break;
      case com::kMarkWord:
        if (sentence_open_ && mark.start >= sentence_.start) {
          words_.push_back({mark.time, static_cast<std::size_t>(mark.start - sentence_.start)});
        }
        break;
      default:
        break;
    }
    WriteJson(mark);
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void SpeechMarksFiles::Keep() {
  try {
    if (failure_) std::rethrow_exception(failure_);
    Write(*json_, json_buffer_);
    Write(*captions_, captions_buffer_);
    try {
      AtomicFile::KeepTogether({&*json_, &*captions_}, AtomicFile::Durability::kCached);
    } catch (const AtomicFile::TargetError& error) {
      throw CannotWrite(error.target(), error.code().value());
    }
  } catch (...) {
    // The audio without its marks is not what was asked for, and the older marks stand beside
    // the older audio: that goes back.
    older_audio_->Restore();
    throw;
  }
}

}  // namespace quellorn
